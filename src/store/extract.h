#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::store {

// A link entry of an archive, created only once every file and directory
// of the archive exists.
struct pendingLink {
  std::string name;    // the link's path inside the package
  std::string target;  // the link target as the archive writes it
  bool hard = false;
};

// The path of an archive entry inside its package: the entry name without
// its top directory (whatever its name), cleaned. An empty result is the
// top directory itself or a file beside it, which extraction skips. Names
// that are absolute, climb out of the top directory, or hold a backslash
// are refused.
Result<std::string> archivePath(std::string_view name);

// Unpacks a gzip-compressed package tarball into destination, an empty
// directory that the caller created. Every file and directory is created
// relative to an open descriptor of destination without following any
// link, and links are created last, each checked to stay inside.
Status extractPackage(std::string_view bytes, const std::string& destination);

// The contents of the regular file at path inside a package tarball (as
// archivePath names it), at most limit bytes.
Result<std::string> readArchiveFile(std::string_view bytes, std::string_view path, size_t limit);

}  // namespace zelk::store
