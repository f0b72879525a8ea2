/*
 * Parses, compares and prints exact semantic versions, and holds the number and identifier helpers
 * the range parser shares. ParseVersion first tries parsePlainNumbers on the whole text, so a bare
 * release costs one scan. Otherwise it splits the text with splitVersion and checks build
 * metadata, then prerelease, then the core, returning the first fault found in that order. Core
 * numbers go through parsePlainNumbers again and, if that fails, through splitCore and
 * parseCoreNumber, which name the exact fault. Compare orders by core numbers, then prerelease
 * identifiers, and ignores build metadata; String rebuilds the text from the fields.
 */
#include "semver/version.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/format.h"
#include "base/text.h"

namespace zelk::semver {

namespace detail {

namespace {

// ASCII digits only; the bytes of a multibyte character such as U+0663 are not digits.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Character classes of identifiers, by byte.
constexpr uint8_t kIdentifierChar = 1;
constexpr uint8_t kDigitChar = 2;
// Each byte not set here, including every byte of 128 and above, stays 0 and belongs to no class.
// A digit carries both bits, so an identifier is numeric exactly when all its bytes keep the digit
// bit.
constexpr auto kCharClass = [] {
  std::array<uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kIdentifierChar | kDigitChar;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kIdentifierChar;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kIdentifierChar;
  table['-'] = kIdentifierChar;
  return table;
}();

}  // namespace

// Each round reads a digit run, then expects the end of the text or a dot. "1.2" returns true with
// count 2, leaving the caller to demand three, while "1." returns false.
bool parsePlainNumbers(std::string_view text, uint64_t (&out)[3], size_t& count) {
  count = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (count < 3) {
    size_t start = i;
    uint64_t value = 0;
    while (i < n && isDigit(text[i])) value = value * 10 + static_cast<uint64_t>(text[i++] - '0');
    size_t length = i - start;
    // Rejects an empty run (a stray or doubled dot), a leading zero such as "01", and anything
    // past the safe limit. More than 16 digits fail on length alone, since value may have wrapped
    // for them.
    if (length == 0 || length > 16 || (length > 1 && text[start] == '0') || value > kMaxSafeInteger) {
      return false;
    }
    out[count++] = value;
    if (i == n) return true;
    if (text[i] != '.') return false;
    ++i;
  }
  return false;
}

// Unlike parsePlainNumbers, gives a distinct message for each fault, checked in the order empty,
// leading zero, non-digit, size.
Result<uint64_t> parseCoreNumber(std::string_view text) {
  if (text.empty()) return NewError("number is empty");
  // A leading zero is reported before any other fault, so "0x1" and "00"
  // both say so.
  if (text.size() > 1 && text[0] == '0') return NewError("leading zero is not allowed");
  uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return NewError("expected decimal digits");
    // Wraps for very long texts, but those are rejected by length below.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Seventeen digits already exceed the limit, whatever value wrapped to.
  if (text.size() > 16 || value > kMaxSafeInteger) {
    return NewError("number exceeds npm's maximum safe integer");
  }
  return value;
}

// Only the first "+" splits, so "1.2.3+x+y" yields build "x+y". The dash must come before that
// "+": in "1.2-x+" the core is "1.2", the prerelease "x" and the build "".
versionParts splitVersion(std::string_view text) {
  versionParts parts;
  size_t dash = std::string_view::npos;
  size_t end = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      parts.build = text.substr(i + 1);
      end = i;
      break;
    }
    if (text[i] == '-' && dash == std::string_view::npos) dash = i;
  }
  if (dash != std::string_view::npos) {
    // Runs from after the first dash up to the "+" or the end; further dashes stay inside, as in
    // "1.2.3-beta-1".
    parts.prerelease = text.substr(dash + 1, end - dash - 1);
    end = dash;
  }
  parts.core = text.substr(0, end);
  return parts;
}

// n counts identifiers from 1 for the messages; a trailing dot such as "a." yields an empty second
// identifier.
Result<std::vector<Identifier>> parseIdentifiers(std::string_view text, bool prerelease) {
  std::vector<Identifier> out;
  out.reserve(2);
  size_t n = 0;
  size_t begin = 0;
  while (true) {
    ++n;
    // One pass per identifier: its end and the classes all its bytes share.
    size_t end = begin;
    uint8_t shared = kIdentifierChar | kDigitChar;
    for (; end < text.size() && text[end] != '.'; ++end) {
      shared &= kCharClass[static_cast<unsigned char>(text[end])];
    }
    std::string_view id = text.substr(begin, end - begin);
    if (id.empty()) return Errorf("identifier %d is empty", n);
    // Any byte outside every class clears the identifier bit, as "_" does in "a_b".
    if (!(shared & kIdentifierChar)) return Errorf("identifier %q contains an invalid character", id);
    // All-digit identifiers are numeric; a lone "0" passes even in a prerelease.
    bool numeric = shared & kDigitChar;
    if (prerelease && numeric && id.size() > 1 && id[0] == '0') {
      return Errorf("numeric identifier %q has a leading zero", id);
    }
    out.push_back(Identifier{std::string(id), numeric});
    if (end == text.size()) break;
    begin = end + 1;
  }
  return out;
}

}  // namespace detail

Result<Version> ParseVersion(std::string_view text) {
  uint64_t numbers[3];
  size_t plain;
  // A whole text of three plain numbers is a release with no identifiers, returned before any
  // other check.
  if (detail::parsePlainNumbers(text, numbers, plain) && plain == 3) {
    Version v;
    v.Major = numbers[0];
    v.Minor = numbers[1];
    v.Patch = numbers[2];
    return v;
  }
  if (text.empty()) return NewError("version is empty");
  // Compares lengths only, so any trimmed character at either end is a fault.
  if (TrimSpace(text).size() != text.size()) {
    return NewError("version contains surrounding whitespace");
  }
  Version v;
  // Build metadata is examined first, then the prerelease, then the core.
  detail::versionParts parts = detail::splitVersion(text);
  // Build is checked before prerelease and core, so "1.2-x+" reports the empty build rather than
  // the short core.
  if (parts.build) {
    if (parts.build->empty()) return NewError("build metadata is empty");
    auto ids = detail::parseIdentifiers(*parts.build, false);
    if (!ids.ok()) return Errorf("invalid build metadata: %w", ids.error());
    v.Build.reserve(ids->size());
    // The Numeric flag is dropped; Build keeps only the texts.
    for (Identifier& id : *ids) v.Build.push_back(std::move(id.Value));
  }
  if (parts.prerelease) {
    if (parts.prerelease->empty()) return NewError("prerelease is empty");
    auto ids = detail::parseIdentifiers(*parts.prerelease, true);
    if (!ids.ok()) return Errorf("invalid prerelease: %w", ids.error());
    v.Prerelease = std::move(*ids);
  }
  std::string_view core = parts.core;
  // The same fast path on the core alone, for versions that carry identifiers.
  if (detail::parsePlainNumbers(core, numbers, plain) && plain == 3) {
    v.Major = numbers[0];
    v.Minor = numbers[1];
    v.Patch = numbers[2];
    return v;
  }
  std::string_view pieces[3];
  size_t count = detail::splitCore(core, pieces);
  if (count != 3) return NewError("version core must contain major, minor, and patch");
  static constexpr const char* kNames[3] = {"major", "minor", "patch"};
  uint64_t* fields[3] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = detail::parseCoreNumber(pieces[i]);
    if (!n.ok()) return Errorf("invalid %s version %q: %w", kNames[i], pieces[i], n.error());
    *fields[i] = *n;
  }
  return v;
}

namespace {

int sign(int c) { return (c > 0) - (c < 0); }

// Numeric identifiers sort below alphanumeric ones. Alphanumeric ones compare byte by byte, so "A"
// and "Beta" sort below "a".
int compareIdentifier(const Identifier& a, const Identifier& b) {
  if (a.Numeric != b.Numeric) return a.Numeric ? -1 : 1;
  // Numeric identifiers have no leading zeros, so the shorter one is the
  // smaller number whatever its size.
  if (a.Numeric && a.Value.size() != b.Value.size()) return a.Value.size() < b.Value.size() ? -1 : 1;
  // Equal-length digit strings order as text the same as by value; sign folds compare's result to
  // -1, 0 or +1.
  return sign(a.Value.compare(b.Value));
}

int compareNumber(uint64_t a, uint64_t b) { return (a > b) - (a < b); }

}  // namespace

int Version::Compare(const Version& other) const {
  if (int c = detail::compareCore(*this, other)) return c;
  // A release sorts above every prerelease of its core.
  if (Prerelease.empty() || other.Prerelease.empty()) {
    // A release (empty list) gives 1 against a prerelease and -1 the other way. Two releases give
    // 0.
    return static_cast<int>(Prerelease.empty()) - static_cast<int>(other.Prerelease.empty());
  }
  size_t n = std::min(Prerelease.size(), other.Prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const Identifier& a = Prerelease[i];
    const Identifier& b = other.Prerelease[i];
    if (a.Value.size() == b.Value.size() && a.Value == b.Value) continue;
    return compareIdentifier(a, b);
  }
  // Every shared identifier is equal, so the longer list is greater: "alpha" sorts below
  // "alpha.1".
  return compareNumber(Prerelease.size(), other.Prerelease.size());
}

namespace {

void appendNumber(std::string& out, uint64_t n) {
  char buf[24];
  // The largest uint64_t has 20 digits, so 24 bytes hold any result and ec is not examined.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

// Prerelease identifiers follow a "-" and build identifiers a "+", each joined by dots; a default
// Version prints "0.0.0".
std::string Version::String() const {
  std::string out;
  appendNumber(out, Major);
  out += '.';
  appendNumber(out, Minor);
  out += '.';
  appendNumber(out, Patch);
  for (size_t i = 0; i < Prerelease.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += Prerelease[i].Value;
  }
  for (size_t i = 0; i < Build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += Build[i];
  }
  return out;
}

}  // namespace zelk::semver
