// Parses arbitrary bytes as a dependency value and, when it parses, checks
// the record against the input and exercises every operation on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semver/version.h"
#include "specifier/specifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zelk::specifier::ValidatePackageName(text);
  (void)zelk::specifier::ValidateWorkspaceName(text);
  auto s = zelk::specifier::Parse(text);
  if (!s.ok()) return 0;
  if (s->Raw != text) std::abort();
  zelk::semver::Version v;
  v.Major = 1;
  (void)s->Range.Satisfies(v);
  auto published = s->Published(v);
  if (s->Kind == zelk::specifier::KindWorkspace && !published.ok()) std::abort();
  return 0;
}
