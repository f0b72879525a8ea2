// Parses arbitrary bytes as an exact version; whatever parses must print
// back byte for byte and compare equal to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semver/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zelk::semver::ParseVersion(text);
  if (!v.ok()) {
    if (v.error().Message().empty()) std::abort();
    return 0;
  }
  if (v->String() != text) std::abort();
  if (v->Compare(*v) != 0) std::abort();
  return 0;
}
