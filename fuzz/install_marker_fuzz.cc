// The managed marker lists the paths an install created in a tree; the
// next install removes them. Any bytes in its place must give an error or
// a list that, written again, reads back as the same set of paths.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "install/managed.h"
#include "platform/fs.h"
#include "platform/temp.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk;
  struct scratchDir {
    scratchDir() : path(*platform::MkdirTemp("", "zelk-marker-fuzz-*")) {}
    ~scratchDir() { (void)platform::RemoveAll(path); }
    std::string path;
  };
  static const scratchDir dir;
  std::string text(reinterpret_cast<const char*>(data), size);
  Result<std::vector<std::string>> paths = install::decodeMarker(text);
  if (!paths.ok()) return 0;
  std::set<std::string> listed(paths->begin(), paths->end());
  check(install::writeMarker(dir.path, listed).ok(), "accepted marker does not write");
  std::optional<std::vector<std::string>> again = install::readMarker(dir.path);
  check(again.has_value(), "written marker does not read back");
  check(std::set<std::string>(again->begin(), again->end()) == listed, "written marker lists other paths");
  return 0;
}
