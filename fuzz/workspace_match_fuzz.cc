// Workspace globs come from manifests and from command-line filters: any
// pattern and path must be matched or rejected without crashing. The input
// is the pattern, a line feed, then the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view pattern = input.substr(0, newline);
  std::string_view path = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  zelk::Result<bool> matched = zelk::workspace::MatchPath(pattern, path);
  if (!matched.ok() && matched.error().Message().empty()) std::abort();
  // A pattern without glob characters matches its own text.
  std::string_view bare = pattern.starts_with("./") ? pattern.substr(2) : pattern;
  if (!bare.empty() && bare.find_first_of("*?[\\") == std::string_view::npos) {
    zelk::Result<bool> self = zelk::workspace::MatchPath(pattern, pattern);
    if (!self.ok() || !*self) std::abort();
  }
  return 0;
}
