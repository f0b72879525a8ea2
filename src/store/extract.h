#pragma once

#include <cstdint>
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

// The most that one package may unpack to unless the user allows more: far
// above any real package, far below what a small hostile archive inflates
// to.
inline constexpr uint64_t kDefaultMaxUnpackedSize = uint64_t(1) << 30;

// A package whose files add up to more than the bound: Size counts every
// file the archive holds.
class UnpackedSizeError final : public ErrorNode {
 public:
  UnpackedSizeError(uint64_t size, uint64_t limit) : Size(size), Limit(limit) {}
  std::string Message() const override;
  uint64_t Size;
  uint64_t Limit;
};

// Unpacks a gzip-compressed package tarball into destination, an empty
// directory that the caller created. Every file and directory is created
// relative to an open descriptor of destination without following any
// link, and links are created last, each checked to stay inside. Once the
// files written pass maxSize bytes nothing more is written, and the error
// is an UnpackedSizeError.
Status extractPackage(std::string_view bytes, const std::string& destination,
                      uint64_t maxSize = kDefaultMaxUnpackedSize);

// The contents of the regular file at path inside a package tarball (as
// archivePath names it), at most limit bytes.
Result<std::string> readArchiveFile(std::string_view bytes, std::string_view path, size_t limit);

}  // namespace zelk::store
