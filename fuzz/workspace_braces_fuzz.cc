// Feeds arbitrary selectors to the brace expander of --filter. It must
// never crash; an accepted selector expands to patterns free of braces,
// and a selector without braces expands to itself alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "workspace/select.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every group multiplies the result; long inputs only measure memory.
  if (size > 48) return 0;
  std::string_view selector(reinterpret_cast<const char*>(data), size);
  auto patterns = zelk::workspace::ExpandBraces(selector);
  bool braces = selector.find_first_of("{}") != std::string_view::npos;
  if (!patterns.ok()) {
    if (!braces) std::abort();
    return 0;
  }
  if (!braces && (patterns->size() != 1 || (*patterns)[0] != selector)) std::abort();
  for (const std::string& p : *patterns) {
    if (p.find_first_of("{}") != std::string::npos) {
      std::fprintf(stderr, "pattern with a brace: %s\n", p.c_str());
      std::abort();
    }
  }
  return 0;
}
