#include "semver/range.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"

namespace zelk::semver {

namespace detail {

namespace {

constexpr std::string_view kOperationText[] = {"=", "<", "<=", ">", ">="};

// A range endpoint: the first `present` of major, minor and patch are
// given, the rest are wildcards. Identifiers only come with all three.
struct partialVersion {
  int present = 0;
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<Identifier> prerelease;
  std::vector<std::string> build;

  bool complete() const { return present == 3; }

  // Missing components read as 0; identifiers are kept.
  Version floor() && {
    Version v;
    v.Major = major;
    v.Minor = minor;
    v.Patch = patch;
    v.Prerelease = std::move(prerelease);
    v.Build = std::move(build);
    return v;
  }

  // The first version above every version the wildcards stand for; only
  // meaningful while the patch is missing.
  Version successor() const {
    Version v;
    if (present <= 1) {
      v.Major = major + 1;
    } else {
      v.Major = major;
      v.Minor = minor + 1;
    }
    return v;
  }
};

bool isWildcard(std::string_view c) {
  return c.empty() || (c.size() == 1 && (c[0] == '*' || c[0] == 'x' || c[0] == 'X'));
}

Result<partialVersion> parsePartialVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  partialVersion p;
  uint64_t numbers[3];
  size_t count;
  if (parsePlainNumbers(text, numbers, count)) {
    p.present = static_cast<int>(count);
    p.major = numbers[0];
    p.minor = count > 1 ? numbers[1] : 0;
    p.patch = count > 2 ? numbers[2] : 0;
    return p;
  }

  std::string_view main = text;
  std::optional<std::string_view> build;
  if (size_t plus = indexByte(text, '+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    main = text.substr(0, plus);
  }
  std::string_view core = main;
  std::optional<std::string_view> pre;
  if (size_t dash = indexByte(main, '-'); dash != std::string_view::npos) {
    pre = main.substr(dash + 1);
    core = main.substr(0, dash);
  }

  std::string_view pieces[3];
  count = splitCore(core, pieces);
  if (count > 3) return NewError("version has more than three core components");

  uint64_t* fields[3] = {&p.major, &p.minor, &p.patch};
  bool wild = false;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= count || isWildcard(pieces[i])) {
      wild = true;
      continue;
    }
    if (wild) return NewError("numeric component follows a wildcard");
    *fields[i] = ZELK_TRY(parseCoreNumber(pieces[i]));
    p.present = static_cast<int>(i) + 1;
  }

  if (pre) {
    if (!p.complete()) return NewError("prerelease requires a complete version");
    p.prerelease = ZELK_TRY(parseIdentifiers(*pre, true));
  }
  if (build) {
    if (!p.complete()) return NewError("build metadata requires a complete version");
    auto ids = ZELK_TRY(parseIdentifiers(*build, false));
    p.build.reserve(ids.size());
    for (Identifier& id : ids) p.build.push_back(std::move(id.Value));
  }
  return p;
}

void add(comparatorList& out, operation op, Version v) {
  out.push_back(comparator{op, std::move(v)});
}

// No operator, or "=".
void expandXRange(partialVersion p, comparatorList& out) {
  if (p.present == 0) return;
  if (p.complete()) {
    add(out, operationEqual, std::move(p).floor());
    return;
  }
  Version upper = p.successor();
  add(out, operationGreaterEqual, std::move(p).floor());
  add(out, operationLess, std::move(upper));
}

void expandTilde(partialVersion p, comparatorList& out) {
  if (p.present == 0) return;
  Version upper;
  upper.Major = p.major;
  upper.Minor = p.minor + 1;
  if (p.present == 1) upper = p.successor();
  add(out, operationGreaterEqual, std::move(p).floor());
  add(out, operationLess, std::move(upper));
}

void expandCaret(partialVersion p, comparatorList& out) {
  if (p.present == 0) return;
  // The upper bound moves the leftmost non-zero component that was given;
  // a zero that was given counts as fixed.
  Version upper;
  if (p.major > 0 || p.present == 1) {
    upper.Major = p.major + 1;
  } else if (p.minor > 0 || p.present == 2) {
    upper.Minor = p.minor + 1;
  } else {
    upper.Patch = p.patch + 1;
  }
  add(out, operationGreaterEqual, std::move(p).floor());
  add(out, operationLess, std::move(upper));
}

void expandComparison(operation op, partialVersion p, comparatorList& out) {
  if (p.present == 0) return;
  if (p.complete()) {
    add(out, op, std::move(p).floor());
    return;
  }
  switch (op) {
    case operationLess:
      add(out, operationLess, std::move(p).floor());
      break;
    case operationLessEqual:
      add(out, operationLess, p.successor());
      break;
    case operationGreater:
      add(out, operationGreaterEqual, p.successor());
      break;
    default:
      add(out, operationGreaterEqual, std::move(p).floor());
      break;
  }
}

Status expandHyphen(std::string_view lowerText, std::string_view upperText, comparatorList& out) {
  partialVersion lower = ZELK_TRY(parsePartialVersion(lowerText));
  partialVersion upper = ZELK_TRY(parsePartialVersion(upperText));
  if (lower.present == 0 || upper.present == 0) {
    return NewError("hyphen endpoints must include a major version");
  }
  add(out, operationGreaterEqual, std::move(lower).floor());
  if (upper.complete()) {
    add(out, operationLessEqual, std::move(upper).floor());
  } else {
    add(out, operationLess, upper.successor());
  }
  return Ok();
}

enum class tokenOperator { none, lessEqual, greaterEqual, less, greater, equal, tilde, caret };

Status expandToken(std::string_view field, comparatorList& out) {
  // Longer operators first, so that "<=" is not read as "<" and "=...".
  tokenOperator op = tokenOperator::none;
  size_t length = 1;
  switch (field.empty() ? '\0' : field[0]) {
    case '<':
    case '>': {
      bool orEqual = field.size() > 1 && field[1] == '=';
      if (orEqual) length = 2;
      if (field[0] == '<') {
        op = orEqual ? tokenOperator::lessEqual : tokenOperator::less;
      } else {
        op = orEqual ? tokenOperator::greaterEqual : tokenOperator::greater;
      }
      break;
    }
    case '=':
      op = tokenOperator::equal;
      break;
    case '~':
      op = tokenOperator::tilde;
      break;
    case '^':
      op = tokenOperator::caret;
      break;
  }
  std::string_view text = op == tokenOperator::none ? field : trimSpace(field.substr(length));
  if (text.empty()) return NewError("version is empty");
  partialVersion p = ZELK_TRY(parsePartialVersion(text));
  switch (op) {
    case tokenOperator::none:
    case tokenOperator::equal:
      expandXRange(std::move(p), out);
      break;
    case tokenOperator::tilde:
      expandTilde(std::move(p), out);
      break;
    case tokenOperator::caret:
      expandCaret(std::move(p), out);
      break;
    case tokenOperator::less:
      expandComparison(operationLess, std::move(p), out);
      break;
    case tokenOperator::lessEqual:
      expandComparison(operationLessEqual, std::move(p), out);
      break;
    case tokenOperator::greater:
      expandComparison(operationGreater, std::move(p), out);
      break;
    case tokenOperator::greaterEqual:
      expandComparison(operationGreaterEqual, std::move(p), out);
      break;
  }
  return Ok();
}

// The white space of the hyphen pattern: space, tab, newline, form feed and
// carriage return (no vertical tab, nothing beyond ASCII).
bool isHyphenSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

namespace {

size_t skipHyphenSpace(std::string_view s, size_t i) {
  while (i < s.size() && isHyphenSpace(s[i])) ++i;
  return i;
}

size_t skipWord(std::string_view s, size_t i) {
  while (i < s.size() && !isHyphenSpace(s[i])) ++i;
  return i;
}

// The upper endpoint of a hyphen range that follows a word ending at e:
// white space, a lone "-", white space and a word. Its bounds in s, or
// nothing.
std::optional<std::pair<size_t, size_t>> hyphenAfter(std::string_view s, size_t e) {
  size_t f = skipHyphenSpace(s, e);
  if (f == e || f + 1 >= s.size() || s[f] != '-' || !isHyphenSpace(s[f + 1])) return std::nullopt;
  size_t g = skipHyphenSpace(s, f + 1);
  if (g == s.size()) return std::nullopt;
  return std::make_pair(g, skipWord(s, g));
}

}  // namespace

// Every quantifier of the hyphen pattern "(^|\s)(\S+)\s+-\s+(\S+)($|\s)"
// is forced to its longest run (a shorter run would leave a non-space
// character where white space or "-" must follow), so a match is exactly
// three consecutive words of which the middle one is a lone "-", and the
// leftmost-first match is the one whose first word comes first.
std::optional<hyphenMatch> findHyphen(std::string_view s) {
  const size_t n = s.size();
  // Cheap rejection: no "-" with the pattern's white space on both sides.
  bool possible = false;
  for (size_t f = indexByte(s, '-', 1); f != std::string_view::npos && f + 1 < n; f = indexByte(s, '-', f + 1)) {
    if (isHyphenSpace(s[f - 1]) && isHyphenSpace(s[f + 1])) {
      possible = true;
      break;
    }
  }
  if (!possible) return std::nullopt;

  for (size_t p = skipHyphenSpace(s, 0); p < n;) {
    size_t e = skipWord(s, p);
    if (auto upper = hyphenAfter(s, e)) {
      auto [g, h] = *upper;
      return hyphenMatch{p > 0 ? p - 1 : 0, h < n ? h + 1 : h, p, e, g, h};
    }
    p = skipHyphenSpace(s, e);
  }
  return std::nullopt;
}

// Replacing a match and searching the new text again from its start would
// take quadratic time on a long run of hyphen ranges. It is not needed: no
// match can start before the replacement (a word there that matched now
// would have matched before, leftmost), nor at the first comparator written
// (its next word is the second comparator, not "-"). So the search goes on
// from the last comparator written, which needs only a look at what
// follows it, and then in the unread rest of the text.
Status rewriteHyphens(std::string_view& text, std::string& storage) {
  auto m = findHyphen(text);
  if (!m) return Ok();
  std::string out;
  out.reserve(text.size() + 16);
  std::string_view rest = text;
  size_t last = std::string_view::npos;  // the last comparator written, in out
  while (true) {
    std::string_view lower;
    std::string_view upper;
    size_t keep;  // how much of out stays before the replacement
    size_t consumed;  // how much of rest the match takes, group 4 excluded
    std::string matched;
    std::optional<std::pair<size_t, size_t>> after;
    if (last != std::string_view::npos && (after = hyphenAfter(rest, 0))) {
      lower = std::string_view(out).substr(last);
      upper = rest.substr(after->first, after->second - after->first);
      keep = last;
      consumed = after->second;
      // Group 1 is the space that separates the comparators.
      matched = out.substr(last - 1);
      matched.append(rest.substr(0, consumed < rest.size() ? consumed + 1 : consumed));
    } else if ((m = findHyphen(rest))) {
      lower = rest.substr(m->lowerBegin, m->lowerEnd - m->lowerBegin);
      upper = rest.substr(m->upperBegin, m->upperEnd - m->upperBegin);
      out.append(rest.substr(0, m->lowerBegin));
      keep = out.size();
      consumed = m->upperEnd;
      matched = std::string(rest.substr(m->start, m->end - m->start));
    } else {
      break;
    }
    comparatorList bounds;
    Status st = expandHyphen(lower, upper, bounds);
    if (!st) return Errorf("invalid hyphen range %q: %w", matched, st.error());
    std::string written = comparatorsText(bounds);
    out.resize(keep);
    out.append(written);
    // A hyphen range always gives two comparators.
    last = keep + written.rfind(' ') + 1;
    rest.remove_prefix(consumed);
  }
  out.append(rest);
  storage = std::move(out);
  text = storage;
  return Ok();
}

std::string comparatorsText(std::span<const comparator> comparators) {
  std::string out;
  for (size_t i = 0; i < comparators.size(); ++i) {
    if (i > 0) out += ' ';
    out += kOperationText[comparators[i].operation];
    out += comparators[i].version.String();
  }
  return out;
}

namespace {

bool isBareOperator(std::string_view f) {
  if (f.size() == 1) return f[0] == '<' || f[0] == '>' || f[0] == '=' || f[0] == '^' || f[0] == '~';
  return f.size() == 2 && (f[0] == '<' || f[0] == '>') && f[1] == '=';
}

// Splits off the next field at runs of Unicode white space; empty at the end.
std::string_view nextField(std::string_view& rest) {
  size_t i = 0;
  auto spaceAt = [&](size_t at) -> size_t {
    auto c = static_cast<unsigned char>(rest[at]);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    unicode::Decoded d = unicode::DecodeRune(rest.substr(at));
    return d.rune != unicode::kRuneError && unicode::IsSpace(d.rune) ? static_cast<size_t>(d.size) : 0;
  };
  while (i < rest.size()) {
    size_t w = spaceAt(i);
    if (w == 0) break;
    i += w;
  }
  size_t begin = i;
  while (i < rest.size() && spaceAt(i) == 0) ++i;
  std::string_view field = rest.substr(begin, i - begin);
  rest.remove_prefix(i);
  return field;
}

Status parseComparatorSet(std::string_view piece, comparatorSet& set) {
  if (piece.empty() || (piece.size() == 1 && piece[0] == '*')) return Ok();

  // Hyphen ranges become plain comparators first.
  std::string rewritten;
  std::string_view text = piece;
  ZELK_TRY(rewriteHyphens(text, rewritten));

  std::string_view rest = text;
  while (true) {
    std::string_view field = nextField(rest);
    if (field.empty()) break;
    std::string joined;
    if (isBareOperator(field)) {
      std::string_view operand = nextField(rest);
      if (operand.empty()) return Errorf("operator %q has no version", field);
      joined.reserve(field.size() + operand.size());
      joined.append(field);
      joined.append(operand);
      field = joined;
    }
    Status st = expandToken(field, set.comparators);
    if (!st) return Errorf("invalid comparator %q: %w", field, st.error());
  }
  return Ok();
}

// For each operation, the results of Compare it accepts, as bits for -1, 0
// and +1.
constexpr uint8_t kAccepted[] = {
    0b010,  // operationEqual
    0b001,  // operationLess
    0b011,  // operationLessEqual
    0b100,  // operationGreater
    0b110,  // operationGreaterEqual
};

bool holds(operation op, int order) { return (kAccepted[op] >> (order + 1)) & 1; }

}  // namespace

bool comparatorSet::satisfies(const Version& v) const {
  for (const comparator& c : comparators) {
    // Most versions and bounds are releases; their order is in the core.
    int order = compareCore(v, c.version);
    if (order == 0 && (!v.Prerelease.empty() || !c.version.Prerelease.empty())) order = v.Compare(c.version);
    if (!holds(c.operation, order)) return false;
  }
  if (v.Prerelease.empty()) return true;
  // A prerelease is only let in by a bound that names a prerelease of the
  // same core, so that ^1.2.3 never picks 1.5.0-alpha.
  for (const comparator& c : comparators) {
    const Version& b = c.version;
    if (!b.Prerelease.empty() && b.Major == v.Major && b.Minor == v.Minor && b.Patch == v.Patch) {
      return true;
    }
  }
  return false;
}

std::span<const comparatorSet> setsOf(const Range& r) { return r.sets; }

}  // namespace detail

namespace {

// The index of the next "||" in s at or after from, or npos.
size_t indexBars(std::string_view s, size_t from) {
  for (size_t i = from; i + 1 < s.size(); ++i) {
    if (s[i] == '|' && s[i + 1] == '|') return i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<Range> ParseRange(std::string_view text) {
  Range r;
  r.raw = std::string(text);

  size_t bar = indexBars(text, 0);
  if (bar == std::string_view::npos) {
    // One alternative, the common case; an empty one is the empty set.
    r.sets.reserve(1);
    detail::comparatorSet& set = r.sets.emplace_back();
    std::string_view piece = detail::trimSpace(text);
    if (!piece.empty()) ZELK_TRY(detail::parseComparatorSet(piece, set));
    return r;
  }

  // Empty alternatives are skipped, unless all of them are empty: then the
  // range is the one empty set.
  bool allEmpty = true;
  for (size_t begin = 0;;) {
    size_t end = indexBars(text, begin);
    if (!detail::trimSpace(text.substr(begin, end - begin)).empty()) allEmpty = false;
    if (end == std::string_view::npos) break;
    begin = end + 2;
  }
  if (allEmpty) {
    r.sets.emplace_back();
    return r;
  }
  for (size_t begin = 0;;) {
    size_t end = indexBars(text, begin);
    std::string_view piece = detail::trimSpace(text.substr(begin, end - begin));
    if (!piece.empty()) ZELK_TRY(detail::parseComparatorSet(piece, r.sets.emplace_back()));
    if (end == std::string_view::npos) break;
    begin = end + 2;
  }
  return r;
}

bool Range::Satisfies(const Version& v) const {
  for (const detail::comparatorSet& set : sets) {
    if (set.satisfies(v)) return true;
  }
  return false;
}

}  // namespace zelk::semver
