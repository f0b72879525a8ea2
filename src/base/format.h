#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace zelk {

// A single Unicode code point, formatted by %q as a single-quoted literal
// and by %c as the character.
struct Rune {
  char32_t value;
};

// One argument of Sprintf/Errorf. Holds a view of the caller's data; it
// lives only for the duration of the call.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kBool, kError, kRune, kTexts, kDouble };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FormatArg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}  // NOLINT
  FormatArg(bool b) : kind_(Kind::kBool), unsigned_(b) {}  // NOLINT
  FormatArg(char c) : kind_(Kind::kRune), unsigned_(static_cast<unsigned char>(c)) {}  // NOLINT
  FormatArg(Rune r) : kind_(Kind::kRune), unsigned_(r.value) {}  // NOLINT
  FormatArg(double d) : kind_(Kind::kDouble), double_(d) {}  // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kError), error_(&e) {}  // NOLINT
  FormatArg(const std::vector<std::string>& v) : kind_(Kind::kTexts), texts_(&v) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FormatArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kSigned;
      signed_ = i;
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = i;
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t signedValue() const { return signed_; }
  uint64_t unsignedValue() const { return unsigned_; }
  double doubleValue() const { return double_; }
  const Error& error() const { return *error_; }
  const std::vector<std::string>& texts() const { return *texts_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double double_ = 0;
  const Error* error_ = nullptr;
  const std::vector<std::string>* texts_ = nullptr;
};

// Formats with the verbs of the project's messages:
//   %s text, %d decimal, %q double-quoted with escapes (a Rune: single-quoted),
//   %v default form, %x/%X hexadecimal (of an integer, or of each byte of a text),
//   %c a character, %t a boolean, %f a fraction, %w an error's message, %% a percent sign;
// with the flags "-" (left-align) and "0" (zero padding), a width and a precision.
// A list of texts prints as [a b] with %v/%s and as ["a" "b"] with %q.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return FormatArgs(format, std::span<const FormatArg>(list, sizeof...(A)));
}

// Like Sprintf; every %w argument becomes a retrievable cause of the error.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  std::vector<Error> wrapped;
  std::string message = FormatArgs(format, std::span<const FormatArg>(list, sizeof...(A)), &wrapped);
  return WrapMessage(std::move(message), std::move(wrapped));
}

// Double-quoted text with backslash escapes: printable characters are kept,
// \a \b \f \n \r \t \v \\ \" are escaped by name, other control characters
// and invalid bytes as \xNN, other unprintable characters as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// A single character in single quotes with the same escapes.
std::string QuoteRune(char32_t r);

}  // namespace zelk
