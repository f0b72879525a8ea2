#include "base/text.h"

#include <cstdio>
#include <iterator>

#include "base/unicode.h"

namespace zelk {

namespace {

// The byte length of the Unicode white-space character that s ends with,
// or 0.
size_t trailingSpace(std::string_view s) {
  auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return IsASCIISpace(static_cast<char>(c)) ? 1 : 0;
  // Step back over at most three continuation bytes to the rune's start;
  // a sequence that does not decode to exactly the tail is no space.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  unicode::Decoded d = unicode::DecodeRune(s.substr(start));
  if (d.rune == unicode::kRuneError || start + static_cast<size_t>(d.size) != s.size()) return 0;
  return unicode::IsSpace(d.rune) ? static_cast<size_t>(d.size) : 0;
}

}  // namespace

size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return IsASCIISpace(static_cast<char>(c)) ? 1 : 0;
  unicode::Decoded d = unicode::DecodeRune(s);
  if (d.rune == unicode::kRuneError) return 0;
  return unicode::IsSpace(d.rune) ? static_cast<size_t>(d.size) : 0;
}

std::string_view TrimSpace(std::string_view s) {
  // Printable ASCII at both ends, the usual case: nothing to trim.
  auto printable = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  while (!s.empty()) {
    size_t n = LeadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string FormatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace zelk
