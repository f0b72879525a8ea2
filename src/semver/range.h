#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "semver/small_vector.h"
#include "semver/version.h"

namespace zelk::semver {

class Range;

namespace detail {

// How a tested version must relate to a comparator's bound.
enum operation : uint8_t {
  operationEqual = 0,
  operationLess = 1,
  operationLessEqual = 2,
  operationGreater = 3,
  operationGreaterEqual = 4,
};

struct comparator {
  detail::operation operation = operationEqual;
  // Always complete: missing components already read as 0.
  semver::Version version;
};

using comparatorList = smallVector<comparator, 2>;

// All comparators must hold. An empty set accepts every release and no
// prerelease.
struct comparatorSet {
  // User-provided, so that a new set's unused comparator slots are not
  // zeroed.
  comparatorSet() {}  // NOLINT

  comparatorList comparators;

  bool satisfies(const Version& v) const;
};

// Turns a comparator list's hyphen ranges into plain comparators. The
// pattern is "(^|\s)(\S+)\s+-\s+(\S+)($|\s)" with "\s" the ASCII space,
// tab, newline, form feed and carriage return, searched leftmost-first, and
// each match is replaced by group 1, the comparators and group 4 before
// searching again. Leaves text alone, or points it at storage.
Status rewriteHyphens(std::string_view& text, std::string& storage);

// One match of the hyphen pattern: three words, the middle one a lone "-",
// with the white-space character before the first word (unless it starts
// the text) and the one after the last (unless it ends the text).
struct hyphenMatch {
  size_t start;  // the whole match, groups 1 and 4 included
  size_t end;
  size_t lowerBegin;  // group 2
  size_t lowerEnd;
  size_t upperBegin;  // group 3
  size_t upperEnd;
};
std::optional<hyphenMatch> findHyphen(std::string_view s);

// Parses text into an empty r.
Status parseRange(std::string_view text, Range& r);

// The alternatives of a parsed range, for tests and diagnostics.
std::span<const comparatorSet> setsOf(const Range& r);
// A comparator list written as ">=1.2.3 <2.0.0".
std::string comparatorsText(std::span<const comparator> comparators);

}  // namespace detail

// A parsed version range: alternatives of comparator sets. The default
// value has no alternatives and satisfies no version.
class Range {
 public:
  Range() = default;

  // True when some alternative accepts v. A prerelease is accepted only by
  // an alternative that names a prerelease of the same major.minor.patch.
  bool Satisfies(const Version& v) const;
  // The text exactly as passed to ParseRange, untrimmed.
  const std::string& String() const { return raw; }

 private:
  friend Status detail::parseRange(std::string_view text, Range& r);
  friend std::span<const detail::comparatorSet> detail::setsOf(const Range& r);

  // Nearly every range is a single alternative; it is kept in place, first,
  // where Satisfies reads.
  detail::smallVector<detail::comparatorSet, 1> sets;
  std::string raw;
};

// Parses a range such as "^1.2.0", ">=2 <4 || 5.x" or "1.0.0 - 1.4".
Result<Range> ParseRange(std::string_view text);

// Whether some version lies in both ranges, published or not, judged by
// their bounds alone ("^1.2.0" and "1.5 - 3" do; "^1" and "^2" do not).
bool Intersects(const Range& a, const Range& b);

}  // namespace zelk::semver
