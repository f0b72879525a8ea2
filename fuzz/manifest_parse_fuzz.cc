// Feeds arbitrary bytes to the package.json reader: it must never crash,
// and an accepted document must hold what the reader promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zelk::Result<zelk::manifest::ManifestPtr> m = zelk::manifest::Parse("package.json", bytes);
  if (!m.ok()) {
    // Every failure has a message; building it must be safe too.
    if (m.error().Message().empty()) std::abort();
    return 0;
  }
  const zelk::manifest::Manifest& got = **m;
  if (got.Source != bytes || got.Dependencies.size() != 4) std::abort();
  for (const auto& pattern : got.Workspaces) {
    if (pattern.empty()) std::abort();
  }
  return 0;
}
