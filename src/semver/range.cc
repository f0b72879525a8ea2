#include "semver/range.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"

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

  versionParts parts = splitVersion(text);
  std::string_view pieces[3];
  count = splitCore(parts.core, pieces);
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

  if (parts.prerelease) {
    if (!p.complete()) return NewError("prerelease requires a complete version");
    p.prerelease = ZELK_TRY(parseIdentifiers(*parts.prerelease, true));
  }
  if (parts.build) {
    if (!p.complete()) return NewError("build metadata requires a complete version");
    auto ids = ZELK_TRY(parseIdentifiers(*parts.build, false));
    p.build.reserve(ids.size());
    for (Identifier& id : ids) p.build.push_back(std::move(id.Value));
  }
  return p;
}

// Comparators are written in place: parsing a range is hot enough in
// resolution that moving whole versions around shows.
void addBound(comparatorList& out, operation op, uint64_t major, uint64_t minor, uint64_t patch) {
  comparator& c = out.emplace_back();
  c.operation = op;
  c.version.Major = major;
  c.version.Minor = minor;
  c.version.Patch = patch;
}

// The floor: missing components read as 0, identifiers kept (taken from p).
void addFloor(comparatorList& out, operation op, partialVersion& p) {
  addBound(out, op, p.major, p.minor, p.patch);
  comparator& c = out.back();
  c.version.Prerelease = std::move(p.prerelease);
  c.version.Build = std::move(p.build);
}

// The successor of a version whose patch is missing: the first version
// above every version its wildcards stand for.
void addSuccessor(comparatorList& out, operation op, const partialVersion& p) {
  if (p.present <= 1) {
    addBound(out, op, p.major + 1, 0, 0);
  } else {
    addBound(out, op, p.major, p.minor + 1, 0);
  }
}

// No operator, or "=".
void expandXRange(partialVersion& p, comparatorList& out) {
  if (p.present == 0) return;
  if (p.complete()) {
    addFloor(out, operationEqual, p);
    return;
  }
  addFloor(out, operationGreaterEqual, p);
  addSuccessor(out, operationLess, p);
}

void expandTilde(partialVersion& p, comparatorList& out) {
  if (p.present == 0) return;
  addFloor(out, operationGreaterEqual, p);
  if (p.present == 1) {
    addSuccessor(out, operationLess, p);
  } else {
    addBound(out, operationLess, p.major, p.minor + 1, 0);
  }
}

void expandCaret(partialVersion& p, comparatorList& out) {
  if (p.present == 0) return;
  addFloor(out, operationGreaterEqual, p);
  // The upper bound moves the leftmost non-zero component that was given;
  // a zero that was given counts as fixed.
  if (p.major > 0 || p.present == 1) {
    addBound(out, operationLess, p.major + 1, 0, 0);
  } else if (p.minor > 0 || p.present == 2) {
    addBound(out, operationLess, 0, p.minor + 1, 0);
  } else {
    addBound(out, operationLess, 0, 0, p.patch + 1);
  }
}

void expandComparison(operation op, partialVersion& p, comparatorList& out) {
  if (p.present == 0) return;
  if (p.complete()) {
    addFloor(out, op, p);
    return;
  }
  switch (op) {
    case operationLess:
      addFloor(out, operationLess, p);
      break;
    case operationLessEqual:
      addSuccessor(out, operationLess, p);
      break;
    case operationGreater:
      addSuccessor(out, operationGreaterEqual, p);
      break;
    default:
      addFloor(out, operationGreaterEqual, p);
      break;
  }
}

Status expandHyphen(std::string_view lowerText, std::string_view upperText, comparatorList& out) {
  partialVersion lower = ZELK_TRY(parsePartialVersion(lowerText));
  partialVersion upper = ZELK_TRY(parsePartialVersion(upperText));
  if (lower.present == 0 || upper.present == 0) {
    return NewError("hyphen endpoints must include a major version");
  }
  addFloor(out, operationGreaterEqual, lower);
  if (upper.complete()) {
    addFloor(out, operationLessEqual, upper);
  } else {
    addSuccessor(out, operationLess, upper);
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
  std::string_view text = op == tokenOperator::none ? field : TrimSpace(field.substr(length));
  if (text.empty()) return NewError("version is empty");
  partialVersion p = ZELK_TRY(parsePartialVersion(text));
  switch (op) {
    case tokenOperator::none:
    case tokenOperator::equal:
      expandXRange(p, out);
      break;
    case tokenOperator::tilde:
      expandTilde(p, out);
      break;
    case tokenOperator::caret:
      expandCaret(p, out);
      break;
    case tokenOperator::less:
      expandComparison(operationLess, p, out);
      break;
    case tokenOperator::lessEqual:
      expandComparison(operationLessEqual, p, out);
      break;
    case tokenOperator::greater:
      expandComparison(operationGreater, p, out);
      break;
    case tokenOperator::greaterEqual:
      expandComparison(operationGreaterEqual, p, out);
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
  for (size_t f = indexByte(s, '-', 1); f != std::string_view::npos && f + 1 < n;
       f = indexByte(s, '-', f + 1)) {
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
    if (!st.ok()) return Errorf("invalid hyphen range %q: %w", matched, st.error());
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
  while (i < rest.size()) {
    size_t w = LeadingSpace(rest.substr(i));
    if (w == 0) break;
    i += w;
  }
  size_t begin = i;
  while (i < rest.size()) {
    auto c = static_cast<unsigned char>(rest[i]);
    // Printable ASCII, the usual case, is never white space.
    if (c > ' ' && c < 0x80) {
      ++i;
    } else if (LeadingSpace(rest.substr(i)) == 0) {
      ++i;
    } else {
      break;
    }
  }
  std::string_view field = rest.substr(begin, i - begin);
  rest.remove_prefix(i);
  return field;
}

// Expands one field, joining a bare operator to the field after it.
Status parseField(std::string_view field, std::string_view& rest, comparatorSet& set) {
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
  if (!st.ok()) return Errorf("invalid comparator %q: %w", field, st.error());
  return Ok();
}

// Reads one alternative. A piece known to hold no white space at all (the
// usual "^1.2.3") is a single field and holds no hyphen range.
Status parseComparatorSet(std::string_view piece, comparatorSet& set, bool oneField = false) {
  if (piece.empty() || (piece.size() == 1 && piece[0] == '*')) return Ok();
  if (oneField) {
    std::string_view rest;
    return parseField(piece, rest, set);
  }

  // Hyphen ranges become plain comparators first.
  std::string rewritten;
  std::string_view text = piece;
  ZELK_TRY(rewriteHyphens(text, rewritten));

  std::string_view rest = text;
  while (true) {
    std::string_view field = nextField(rest);
    if (field.empty()) break;
    ZELK_TRY(parseField(field, rest, set));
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

namespace {

// Inlined into Range::Satisfies, the resolver's innermost loop.
[[gnu::always_inline]] inline bool setSatisfies(const comparatorSet& set, const Version& v) {
  for (const comparator& c : set.comparators) {
    // Most versions and bounds are releases; their order is in the core.
    int order = compareCore(v, c.version);
    if (order == 0 && (!v.Prerelease.empty() || !c.version.Prerelease.empty())) order = v.Compare(c.version);
    if (!holds(c.operation, order)) return false;
  }
  if (v.Prerelease.empty()) return true;
  // A prerelease is only let in by a bound that names a prerelease of the
  // same core, so that ^1.2.3 never picks 1.5.0-alpha.
  for (const comparator& c : set.comparators) {
    const Version& b = c.version;
    if (!b.Prerelease.empty() && b.Major == v.Major && b.Minor == v.Minor && b.Patch == v.Patch) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool comparatorSet::satisfies(const Version& v) const { return setSatisfies(*this, v); }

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

namespace detail {

Status parseRange(std::string_view text, Range& r) {
  r.raw = std::string(text);

  // Printable ASCII without "|": one alternative of one field.
  bool oneField = !text.empty();
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x80 || c == '|') {
      oneField = false;
      break;
    }
  }
  if (oneField) {
    ZELK_TRY(detail::parseComparatorSet(text, r.sets.emplace_back(), true));
    return Ok();
  }

  size_t bar = indexBars(text, 0);
  if (bar == std::string_view::npos) {
    // One alternative, the common case; an empty one is the empty set.
    detail::comparatorSet& set = r.sets.emplace_back();
    std::string_view piece = TrimSpace(text);
    if (!piece.empty()) ZELK_TRY(detail::parseComparatorSet(piece, set));
    return Ok();
  }

  // Empty alternatives are skipped, unless all of them are empty: then the
  // range is the one empty set.
  bool allEmpty = true;
  for (size_t begin = 0;;) {
    size_t end = indexBars(text, begin);
    if (!TrimSpace(text.substr(begin, end - begin)).empty()) allEmpty = false;
    if (end == std::string_view::npos) break;
    begin = end + 2;
  }
  if (allEmpty) {
    r.sets.emplace_back();
    return Ok();
  }
  for (size_t begin = 0;;) {
    size_t end = indexBars(text, begin);
    std::string_view piece = TrimSpace(text.substr(begin, end - begin));
    if (!piece.empty()) ZELK_TRY(detail::parseComparatorSet(piece, r.sets.emplace_back()));
    if (end == std::string_view::npos) break;
    begin = end + 2;
  }
  return Ok();
}

}  // namespace detail

Result<Range> ParseRange(std::string_view text) {
  // Built in place and returned by name, so that the range (with its first
  // alternative inside it) is never moved.
  Result<Range> result{Range()};
  if (Status st = detail::parseRange(text, *result); !st.ok()) result = std::move(st).error();
  return result;
}

namespace {

// The interval a set of comparators leaves: the greatest lower bound and
// the least upper bound, each inclusive or not; unset is unbounded.
struct bound {
  std::optional<Version> version;
  bool inclusive = true;
};

bool setsIntersect(const detail::comparatorSet& a, const detail::comparatorSet& b) {
  bound lower, upper;
  auto raise = [&](const Version& v, bool inclusive) {
    int order = lower.version ? v.Compare(*lower.version) : 1;
    if (order > 0 || (order == 0 && !inclusive)) lower = {v, inclusive};
  };
  auto cut = [&](const Version& v, bool inclusive) {
    int order = upper.version ? v.Compare(*upper.version) : -1;
    if (order < 0 || (order == 0 && !inclusive)) upper = {v, inclusive};
  };
  for (const detail::comparatorSet* set : {&a, &b}) {
    for (const detail::comparator& c : set->comparators) {
      switch (c.operation) {
        case detail::operationEqual: raise(c.version, true); cut(c.version, true); break;
        case detail::operationLess: cut(c.version, false); break;
        case detail::operationLessEqual: cut(c.version, true); break;
        case detail::operationGreater: raise(c.version, false); break;
        case detail::operationGreaterEqual: raise(c.version, true); break;
      }
    }
  }
  if (!lower.version || !upper.version) return true;
  int order = lower.version->Compare(*upper.version);
  return order < 0 || (order == 0 && lower.inclusive && upper.inclusive);
}

}  // namespace

bool Intersects(const Range& a, const Range& b) {
  for (const detail::comparatorSet& x : detail::setsOf(a)) {
    for (const detail::comparatorSet& y : detail::setsOf(b)) {
      if (setsIntersect(x, y)) return true;
    }
  }
  return false;
}

bool Range::Satisfies(const Version& v) const {
  for (const detail::comparatorSet& set : sets) {
    if (detail::setSatisfies(set, v)) return true;
  }
  return false;
}

}  // namespace zelk::semver
