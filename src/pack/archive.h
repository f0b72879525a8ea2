#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pack/types.h"

namespace zelk::pack {

// 1985-10-26 08:15:00 UTC: the time of every entry and of the gzip header.
inline constexpr int64_t kArchiveTime = 499162500;

// A built archive: the compressed bytes, its entries in archive order and
// the sum of their content lengths.
struct builtArchive {
  std::string bytes;
  std::vector<File> files;
  int64_t unpackedSize = 0;
};

// The tar stream of the files (sorted by path, each under "package/"),
// without compression.
Result<std::string> tarStream(std::vector<const archiveFile*> files, std::vector<File>* entries,
                                    int64_t* unpackedSize);

// Compresses data as one gzip member at level 9 with the fixed header.
Result<std::string> gzipBytes(std::string_view data);

// The gzip-compressed tar archive of the files.
Result<builtArchive> createArchive(const std::vector<archiveFile>& files);

struct checksumPair {
  std::string shasum;     // SHA-1, 40 lower-case hex digits
  std::string integrity;  // "sha512-" and the base64 SHA-512
};
checksumPair checksums(std::string_view bytes);

// "@scope/pkg" at 1.2.3 gives scope-pkg-1.2.3.tgz.
std::string artifactFilename(std::string_view name, std::string_view version);

// Writes bytes to destination atomically: a ".zelk-pack-*.tgz" temporary
// file beside it, mode 0644, flushed, closed and renamed into place.
Status writeArtifact(const std::string& destination, std::string_view bytes);

}  // namespace zelk::pack
