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
// This is the run-time formatter: it checks nothing and marks a mismatch in
// its output ("%!d(MISSING)"). Sprintf and Errorf check their formats when
// the program is built.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       std::vector<Error>* wrapped = nullptr);

// A format text that is not a literal, for the rare format built at run
// time: Sprintf(RuntimeFormat(text), ...) skips the build-time check.
struct runtimeFormatText {
  std::string_view text;
};
inline runtimeFormatText RuntimeFormat(std::string_view text) { return {text}; }

namespace detail {

// A format that does not fit its arguments fails the build in a call of
// one of these: they have no definition and cannot run at compile time, so
// the compiler's message names the fault.
void formatArgumentMissing();
void formatArgumentExtra();
void formatVerbUnknown();
void formatVerbDoesNotFitArgument();
void formatWrapsOnlyErrorsInErrorf();
void formatEndsInsideDirective();

template <class T>
inline constexpr bool formattableNever = false;

// The kind of argument FormatArg makes of a T.
template <class T>
consteval FormatArg::Kind formatKindOf() {
  using U = std::remove_cvref_t<T>;
  using K = FormatArg::Kind;
  if constexpr (std::is_same_v<U, bool>) {
    return K::kBool;
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, Rune>) {
    return K::kRune;
  } else if constexpr (std::is_floating_point_v<U>) {
    return K::kDouble;
  } else if constexpr (std::is_integral_v<U>) {
    return std::is_signed_v<U> ? K::kSigned : K::kUnsigned;
  } else if constexpr (std::is_same_v<U, Error>) {
    return K::kError;
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return K::kTexts;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return K::kText;
  } else {
    static_assert(formattableNever<U>, "no format verb takes an argument of this type");
    return K::kText;
  }
}

consteval bool verbFits(char verb, FormatArg::Kind kind, bool wraps) {
  using K = FormatArg::Kind;
  const bool integer = kind == K::kSigned || kind == K::kUnsigned;
  switch (verb) {
    case 's': return kind == K::kText || kind == K::kError || kind == K::kTexts;
    case 'v': return true;
    case 'q': return kind != K::kBool && kind != K::kDouble;
    case 'd': return integer || kind == K::kRune;
    case 'x':
    case 'X': return integer || kind == K::kRune || kind == K::kText;
    case 'c': return integer || kind == K::kRune;
    case 't': return kind == K::kBool;
    case 'f':
    case 'g': return kind == K::kDouble;
    case 'w':
      if (!wraps || kind != K::kError) formatWrapsOnlyErrorsInErrorf();
      return true;
    default: formatVerbUnknown(); return false;
  }
}

// Walks format the way FormatArgs does and checks every directive against
// the kind of the argument it takes.
consteval void checkFormat(std::string_view format, std::span<const FormatArg::Kind> kinds, bool wraps) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '+')) ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size() && format[i] == '.') {
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (i >= format.size()) formatEndsInsideDirective();
    char verb = format[i];
    if (verb == '%') continue;
    if (next >= kinds.size()) formatArgumentMissing();
    if (!verbFits(verb, kinds[next++], wraps)) formatVerbDoesNotFitArgument();
  }
  if (next < kinds.size()) formatArgumentExtra();
}

// A format text checked against the argument types A when the program is
// built, as std::format_string is: a literal converts to it implicitly, and
// a verb that does not fit its argument, a missing or an extra argument make
// that conversion fail. Wraps admits %w (for an Error argument).
template <bool Wraps, class... A>
class basicFormat {
 public:
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval basicFormat(const S& text) : text_(text) {  // NOLINT: implicit, like std::format_string
    constexpr FormatArg::Kind kinds[] = {formatKindOf<A>()..., FormatArg::Kind::kText};
    checkFormat(text_, std::span<const FormatArg::Kind>(kinds, sizeof...(A)), Wraps);
  }
  basicFormat(runtimeFormatText runtime) : text_(runtime.text) {}  // NOLINT

  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace detail

// The format parameter of Sprintf and its kin: deduction takes the argument
// types from the arguments alone.
template <class... A>
using FormatString = detail::basicFormat<false, std::type_identity_t<A>...>;
// The same for Errorf, which also takes %w.
template <class... A>
using ErrorFormatString = detail::basicFormat<true, std::type_identity_t<A>...>;

template <class... A>
std::string Sprintf(FormatString<A...> format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return FormatArgs(format.get(), std::span<const FormatArg>(list, sizeof...(A)));
}

// Like Sprintf; every %w argument becomes a retrievable cause of the error.
template <class... A>
Error Errorf(ErrorFormatString<A...> format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  std::vector<Error> wrapped;
  std::string message = FormatArgs(format.get(), std::span<const FormatArg>(list, sizeof...(A)), &wrapped);
  return WrapMessage(std::move(message), std::move(wrapped));
}

// Double-quoted text with backslash escapes: printable characters are kept,
// \a \b \f \n \r \t \v \\ \" are escaped by name, other control characters
// and invalid bytes as \xNN, other unprintable characters as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// A single character in single quotes with the same escapes.
std::string QuoteRune(char32_t r);

}  // namespace zelk
