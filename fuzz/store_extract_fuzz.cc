// Package archives come from the network: any bytes, extracted into a
// scratch directory, must give an error or files strictly inside it, never
// a crash. The first byte chooses how the rest is read: odd means a tar
// stream that is gzip-compressed here (so that the fuzzer explores tar
// headers), even means the bytes are the archive as downloaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/walk.h"
#include "store/extract.h"
#include "store/paths.h"
#include "store/test_support.h"

namespace {

// The scratch directory holds the destination and a sentinel file that no
// extraction may touch or give a second name.
const std::string& scratch() {
  struct scratchDir {
    scratchDir() : path(*zelk::platform::MkdirTemp("", "zelk-extract-fuzz-*")) {
      (void)zelk::platform::WriteFile(path + "/sentinel", "untouched", 0644);
    }
    ~scratchDir() { (void)zelk::platform::RemoveAll(path); }
    std::string path;
  };
  static const scratchDir dir;
  return dir.path;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string archive = (data[0] & 1) != 0 ? zelk::store::testing::gzipBytes(rest) : std::string(rest);
  const std::string& outer = scratch();
  std::string dest = outer + "/dest";
  check(zelk::platform::Mkdir(dest, 0755).ok());
  zelk::Status st = zelk::store::extractPackage(archive, dest);
  if (!st.ok()) check(!st.error().Message().empty());

  std::string resolvedDest = *zelk::platform::EvalSymlinks(dest);
  check(zelk::platform::WalkDir(outer + "/", [&](const std::string& path, const zelk::platform::DirEntry* entry,
                                                const zelk::Error& err) -> zelk::Status {
          if (!err.ok()) return err;
          std::string rel = path.substr(outer.size() + 1);
          if (rel.empty()) return zelk::Ok();
          check(rel == "dest" || rel == "sentinel" || rel.starts_with("dest/"));
          if (entry->Type == zelk::platform::FileType::Symlink) {
            // A link may dangle, but what it reaches lies inside.
            if (auto resolved = zelk::platform::EvalSymlinks(path); resolved.ok()) {
              check(zelk::store::withinPath(resolvedDest, *resolved));
            }
          }
          return zelk::Ok();
        }).ok());
  struct stat st_sentinel;
  check(::stat((outer + "/sentinel").c_str(), &st_sentinel) == 0 && st_sentinel.st_nlink == 1);
  check(*zelk::platform::ReadFile(outer + "/sentinel") == "untouched");
  check(zelk::platform::RemoveAll(dest).ok());
  return 0;
}
