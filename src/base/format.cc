/*
 * A run-time printf-like formatter. FormatArgs copies literal runs of the format, parses each
 * directive into a Directive of flags, width and precision, passes the next FormatArg to render,
 * and pads the result with pad. render also reports whether the text is numeric, so that zero
 * padding applies only to numbers, and %w adds a non-empty error to the caller's wrapped list.
 * Mismatches are written into the output as "%!" markers instead of failing. Quote and QuoteRune
 * share appendEscapedRune.
 */
#include "base/format.h"

#include <charconv>
#include <cstdio>

#include "base/unicode.h"

namespace zelk {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// width is the byte length of the UTF-8 sequence that gave r. A width of 0 marks a lone invalid
// byte, passed as the byte itself and shown as \x with two hex digits, so 0xFF becomes \xff.
void appendEscapedRune(std::string& out, char32_t r, char quote, int width) {
  if (width == 0) {  // an invalid byte, shown as itself
    out += "\\x";
    out += kLowerHex[r >> 4];
    out += kLowerHex[r & 0xF];
    return;
  }
  // The active quote character and backslash get a backslash so the quoted text can be read back.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (unicode::IsPrint(r)) {
    unicode::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  auto hex = [&](char32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
  };
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    hex(r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    hex(r, 4);
  } else {
    out += "\\U";
    hex(r, 8);
  }
}

std::string quoteWith(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    // ASCII bytes are single runes and skip decoding.
    if (c < 0x80) {
      appendEscapedRune(out, c, quote, 1);
      s.remove_prefix(1);
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(s);
    // DecodeRune reports an invalid byte as kRuneError with size 1, while a genuine U+FFFD decodes
    // with size 3 and is kept as a character.
    if (d.rune == unicode::kRuneError && d.size == 1) {
      // An invalid byte is shown as itself.
      appendEscapedRune(out, c, quote, 0);
    } else {
      appendEscapedRune(out, d.rune, quote, d.size);
    }
    // Advancing by d.size consumes the whole sequence, or the one bad byte.
    s.remove_prefix(d.size);
  }
  out += quote;
  return out;
}

struct Directive {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

void pad(std::string& out, const std::string& body, const Directive& directive, bool numeric) {
  size_t length = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    // Counting bytes that are not UTF-8 continuation bytes (10xxxxxx) measures width in
    // characters, so "é" counts as 1.
    if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++length;  // count characters
  }
  // A width of -1 means none was given, and a body as wide as the width or wider is never cut.
  if (directive.width < 0 || length >= static_cast<size_t>(directive.width)) {
    out += body;
    return;
  }
  size_t fill = directive.width - length;
  if (directive.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (directive.zero && numeric) {
    // Zeros go after a leading sign: "-42" at width 6 becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string decimal(const FormatArg& a, const Directive& directive) {
  std::string s = a.kind() == FormatArg::Kind::kSigned ? std::to_string(a.signedValue())
                                                       : std::to_string(a.unsignedValue());
  // Unsigned values are never negative, so + always applies; signed ones get it only when
  // nonnegative, since to_string already wrote any minus.
  if (directive.plus && a.kind() != FormatArg::Kind::kSigned) s.insert(0, "+");
  if (directive.plus && a.kind() == FormatArg::Kind::kSigned && a.signedValue() >= 0) s.insert(0, "+");
  return s;
}

std::string hexOf(const FormatArg& a, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string s;
  if (a.kind() == FormatArg::Kind::kText) {
    for (unsigned char c : a.text()) {
      s += digits[c >> 4];
      s += digits[c & 0xF];
    }
    return s;
  }
  // A negative value prints as "-" followed by the hex of its magnitude, not as two's complement.
  // Subtracting from 0 in uint64_t also gives the magnitude of INT64_MIN.
  bool negative = a.kind() == FormatArg::Kind::kSigned && a.signedValue() < 0;
  uint64_t v = a.kind() == FormatArg::Kind::kSigned
                   ? (negative ? 0 - static_cast<uint64_t>(a.signedValue()) : static_cast<uint64_t>(a.signedValue()))
                   : a.unsignedValue();
  // A do/while loop so that zero prints as "0".
  do {
    s.insert(s.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (negative) s.insert(0, "-");
  return s;
}

std::string doubleText(double d, const Directive& directive, char verb) {
  char buffer[64];
  // %f or any precision uses fixed notation with six places by default; otherwise to_chars gives
  // the shortest text that reads back as the same double.
  if (verb == 'f' || directive.precision >= 0) {
    int precision = directive.precision >= 0 ? directive.precision : 6;
    std::snprintf(buffer, sizeof buffer, "%.*f", precision, d);
    return buffer;
  }
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

std::string texts(const std::vector<std::string>& list, bool quoted) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ' ';
    s += quoted ? Quote(list[i]) : list[i];
  }
  s += ']';
  return s;
}

std::string plain(const FormatArg& a, const Directive& directive) {
  switch (a.kind()) {
    case FormatArg::Kind::kText: return std::string(a.text());
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kUnsigned: return decimal(a, directive);
    case FormatArg::Kind::kBool: return a.unsignedValue() ? "true" : "false";
    case FormatArg::Kind::kError: return a.error().Message();
    // plain shows a rune as its number; %c and %q give the character instead.
    case FormatArg::Kind::kRune: return std::to_string(a.unsignedValue());
    case FormatArg::Kind::kTexts: return texts(a.texts(), false);
    case FormatArg::Kind::kDouble: return doubleText(a.doubleValue(), directive, 'v');
  }
  return "";
}

std::string render(char verb, const FormatArg& a, const Directive& directive, bool& numeric,
                   std::vector<Error>* wrapped) {
  numeric = false;
  switch (verb) {
    case 'v':
    case 's': {
      numeric = a.kind() == FormatArg::Kind::kSigned || a.kind() == FormatArg::Kind::kUnsigned;
      std::string s = plain(a, directive);
      // Precision truncates only text under %s, and counts bytes.
      if (verb == 's' && directive.precision >= 0 && a.kind() == FormatArg::Kind::kText &&
          s.size() > static_cast<size_t>(directive.precision)) {
        s.resize(directive.precision);
      }
      return s;
    }
    case 'w':
      // A non-empty Error is recorded as a cause only when the caller passed a list, and its
      // message is rendered as with %v.
      if (a.kind() == FormatArg::Kind::kError && wrapped != nullptr && !a.error().ok()) wrapped->push_back(a.error());
      return plain(a, directive);
    case 'd':
      numeric = true;
      if (a.kind() == FormatArg::Kind::kSigned || a.kind() == FormatArg::Kind::kUnsigned ||
          a.kind() == FormatArg::Kind::kRune) {
        return a.kind() == FormatArg::Kind::kRune ? std::to_string(a.unsignedValue()) : decimal(a, directive);
      }
      // A non-integer under %d shows as %!d(value) rather than failing.
      return "%!d(" + plain(a, directive) + ")";
    case 'q':
      if (a.kind() == FormatArg::Kind::kRune) return QuoteRune(static_cast<char32_t>(a.unsignedValue()));
      if (a.kind() == FormatArg::Kind::kTexts) return texts(a.texts(), true);
      // An integer under %q is taken as a code point, so 65 becomes 'A'.
      if (a.kind() == FormatArg::Kind::kSigned || a.kind() == FormatArg::Kind::kUnsigned) {
        return QuoteRune(static_cast<char32_t>(a.unsignedValue()));
      }
      return Quote(plain(a, directive));
    case 'x':
    case 'X':
      // Hex of text is per byte and is not zero padded.
      numeric = a.kind() != FormatArg::Kind::kText;
      return hexOf(a, verb == 'X');
    case 'c': {
      std::string s;
      unicode::AppendRune(s, static_cast<char32_t>(a.unsignedValue()));
      return s;
    }
    case 't':
      return plain(a, directive);
    case 'f':
    case 'g':
      numeric = true;
      if (a.kind() == FormatArg::Kind::kDouble) return doubleText(a.doubleValue(), directive, verb);
      return "%!" + std::string(1, verb) + "(" + plain(a, directive) + ")";
    default:
      return "%!" + std::string(1, verb) + "(" + plain(a, directive) + ")";
  }
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t end = format.find('%', i);
      if (end == std::string_view::npos) end = format.size();
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    // A lone % at the very end of the format.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive directive;
    for (; i < format.size(); ++i) {
      if (format[i] == '-') directive.minus = true;
      else if (format[i] == '0') directive.zero = true;
      else if (format[i] == '+') directive.plus = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // width starts at -1 for "none", so the first digit replaces it instead of being added to it
      // times ten.
      directive.width = (directive.width < 0 ? 0 : directive.width * 10) + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot with no digits after it means precision zero.
      directive.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        directive.precision = directive.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // %% consumes no argument, even with flags before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A directive past the last argument prints a marker such as %!v(MISSING), and scanning
    // continues.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    bool numeric = false;
    std::string body = render(verb, args[next++], directive, numeric, wrapped);
    pad(out, body, directive, numeric);
  }
  // Unused arguments are listed at the end in plain form, as in "%!(EXTRA 1, a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      Directive none;
      out += plain(args[k], none);
    }
    out += ")";
  }
  return out;
}

std::string Quote(std::string_view s) { return quoteWith(s, '"'); }

std::string QuoteRune(char32_t r) {
  // Code points above the maximum or in the surrogate range cannot be encoded, so they print as
  // the replacement character. Width 1 makes appendEscapedRune treat the value as a decoded rune.
  if (r > unicode::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = unicode::kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', 1);
  out += '\'';
  return out;
}

}  // namespace zelk
