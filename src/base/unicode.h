#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::unicode {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  int size;  // bytes consumed; 1 for an invalid byte (rune is kRuneError)
};

// Decodes the first UTF-8 sequence of s. An empty s gives {kRuneError, 0};
// an invalid, overlong or surrogate sequence gives {kRuneError, 1}.
Decoded DecodeRune(std::string_view s);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

bool IsPrint(char32_t r);    // letters, marks, numbers, punctuation, symbols, U+0020
bool IsGraphic(char32_t r);  // IsPrint plus the other space separators
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);    // decimal digits of every script
bool IsSpace(char32_t r);    // \t \n \v \f \r, U+0085, U+00A0 and the space separators
bool IsControl(char32_t r);  // category Cc
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);

// Equality under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zelk::unicode
