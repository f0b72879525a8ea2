// Parses arbitrary bytes as a range and tests it against a few versions,
// including one read from the end of the input. The text with a blank in
// front must mean exactly the same (it takes the general path where the
// plain text may take a shortcut).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "semver/range.h"
#include "semver/version.h"

namespace {

std::string expansion(const zelk::semver::Range& r) {
  std::string out;
  for (const auto& set : zelk::semver::detail::setsOf(r)) {
    out += zelk::semver::detail::comparatorsText(set.comparators);
    out += " || ";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // "range\0version": the part after the first NUL, if any, is a version.
  std::string_view rangeText = input.substr(0, input.find('\0'));
  auto r = zelk::semver::ParseRange(rangeText);
  auto spaced = zelk::semver::ParseRange(" " + std::string(rangeText));
  if (r.ok() != spaced.ok()) std::abort();
  if (!r.ok()) {
    if (r.error().Message() != spaced.error().Message()) std::abort();
    return 0;
  }
  if (r->String() != rangeText) std::abort();
  if (expansion(*r) != expansion(*spaced)) std::abort();
  for (std::string_view v : {"0.0.0", "1.2.3", "1.2.3-beta.1", "9007199254740991.0.0"}) {
    (void)r->Satisfies(*zelk::semver::ParseVersion(v));
  }
  if (rangeText.size() < input.size()) {
    if (auto v = zelk::semver::ParseVersion(input.substr(rangeText.size() + 1)); v.ok()) {
      if (r->Satisfies(*v) != spaced->Satisfies(*v)) std::abort();
    }
  }
  return 0;
}
