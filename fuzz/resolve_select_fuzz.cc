// Feeds arbitrary bytes to metadata decoding and version selection: the
// first line is a range, the rest a metadata document. Nothing may crash,
// and a chosen version must satisfy the range and carry a tarball URL that
// the lockfile accepts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "resolve/metadata.h"
#include "resolve/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view rangeText = newline == std::string_view::npos ? std::string_view("*") : input.substr(0, newline);
  std::string_view document = newline == std::string_view::npos ? input : input.substr(newline + 1);
  auto range = zelk::semver::ParseRange(rangeText);
  if (!range.ok()) return 0;
  auto doc = zelk::resolve::decodePackument("fuzz", std::string(document));
  if (!doc.ok()) return 0;
  // Twice: the second answer comes from what the first one examined.
  for (int round = 0; round < 2; ++round) {
    auto chosen = zelk::resolve::selectVersion("fuzz", *range, **doc);
    if (!chosen.ok()) continue;
    if (!range->Satisfies(chosen->Version)) {
      std::fprintf(stderr, "chosen version does not satisfy the range\n");
      std::abort();
    }
    const auto& meta = *chosen->Metadata;
    if (meta.Dist.Tarball.empty() || meta.Dist.Integrity.empty() ||
        meta.Dist.Tarball.find_first_of("?#") != std::string::npos) {
      std::fprintf(stderr, "chosen version lacks a clean tarball URL or an integrity\n");
      std::abort();
    }
    zelk::resolve::Options target;
    target.OS = "linux";
    target.CPU = "x64";
    target.Libc = "glibc";
    (void)zelk::resolve::platformCompatible(meta, target);
  }
  return 0;
}
