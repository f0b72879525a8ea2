// Lexical path operations on arbitrary bytes: a cleaned path is already
// clean and has no empty, "." or inner ".." elements, and a relative path,
// when one exists, leads from the base back to the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/path.h"

namespace {

void checkClean(std::string_view in) {
  using zelk::platform::Clean;
  std::string c = Clean(in);
  if (c.empty() || Clean(c) != c) std::abort();
  if (c.find("//") != std::string::npos) std::abort();
  if (c.size() > 1 && c.back() == '/') std::abort();
  if (c.find("/./") != std::string::npos || c.starts_with("./") || c.ends_with("/.")) std::abort();
  if ((c[0] == '/') != (!in.empty() && in[0] == '/')) std::abort();
  // ".." may only lead a relative path.
  size_t pos = c.find("..");
  while (pos != std::string::npos) {
    bool whole = (pos == 0 || c[pos - 1] == '/') && (pos + 2 == c.size() || c[pos + 2] == '/');
    if (whole && c[0] == '/') std::abort();
    if (whole && pos != 0 && c.substr(0, pos).find_first_not_of("./") != std::string::npos) std::abort();
    pos = c.find("..", pos + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string_view base = text.substr(0, cut);
  std::string_view target = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  checkClean(base);
  checkClean(target);
  auto rel = zelk::platform::Rel(base, target);
  if (rel.ok()) {
    if (zelk::platform::IsAbs(*rel)) std::abort();
    if (zelk::platform::Join(base, *rel) != zelk::platform::Clean(target)) std::abort();
  }
  return 0;
}
