/*
 * UTF-8 decoding and encoding, plus rune classes and case mapping. DecodeRune feeds ValidUTF8 and
 * EqualFold. ASCII is classified inline, and any other rune goes by its utf8proc general category.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace zelk::unicode {

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  // Lead bytes C0 and C1 could only start overlong forms, and F5 and above only runes past
  // kMaxRune, so both fall to the error branch. For example, C3 A9 gives r=3, then (3<<6)|0x29 =
  // 0xE9, with size 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A cut or broken sequence consumes one byte, so a caller that skips d.size bytes resynchronizes
  // at the next byte.
  if (s.size() < static_cast<size_t>(need) + 1) return {kRuneError, 1};
  for (int i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. Encoded surrogates
  // and values past kMaxRune are rejected too.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    // An encoded U+FFFD decodes to kRuneError with size 3, so only size 1 marks an invalid byte.
    // Size 0 cannot occur here because i < s.size().
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Values outside Unicode, and surrogates, are written as U+FFFD, which is three bytes.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

utf8proc_category_t category(char32_t r) {
  // Values past kMaxRune never reach utf8proc and count as unassigned.
  if (r > kMaxRune) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

// Letters, marks, numbers, punctuation and symbols; separators (Z) and other (C) categories are
// not printable.
bool isPrintCategory(utf8proc_category_t c) {
  switch (c) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  // In ASCII, space through '~' is printable; controls and 0x7F are not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return isPrintCategory(category(r));
}

// Adds the space separators, so U+00A0 is graphic but not printable.
bool IsGraphic(char32_t r) { return IsPrint(r) || category(r) == UTF8PROC_CATEGORY_ZS; }

bool IsLetter(char32_t r) {
  // OR-ing 0x20 folds upper case onto lower. Neighbours stay out of range: '@' becomes '`' and '['
  // becomes '{'.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  switch (category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t r) {
  // Below U+0100 the list is explicit, because U+0085 is a control by category yet counts as space
  // here. Above it, the space, line and paragraph separators count, for example U+3000 and U+2028.
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  auto c = category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool IsControl(char32_t r) { return r <= kMaxRune && category(r) == UTF8PROC_CATEGORY_CC; }

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each invalid byte decodes to kRuneError, so two different invalid bytes compare as equal.
  while (!a.empty() && !b.empty()) {
    Decoded x = DecodeRune(a);
    Decoded y = DecodeRune(b);
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
    if (x.rune == y.rune) continue;
    // Both directions are tried because some case pairs meet only under one mapping. For example,
    // É (C9) and é (E9) both lower to E9.
    if (ToLower(x.rune) == ToLower(y.rune) || ToUpper(x.rune) == ToUpper(y.rune)) continue;
    return false;
  }
  // Equal only when both strings are exhausted together, so "name" against "names" is false.
  return a.empty() && b.empty();
}

}  // namespace zelk::unicode
