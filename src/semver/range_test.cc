/*
 * Tests range parsing, Satisfies and Intersects through the public calls, and reaches into detail
 * to see the expanded comparators and the hyphen rewriting. Tables print each parse as one
 * comparator string and pin whole error messages. Random texts compare the hyphen rewriting with
 * std::regex applying the pattern literally and restarting after every replacement. Further tests
 * cover a long run of hyphen ranges, copies and moves across inline and heap storage, the default
 * Range and bound intersection.
 */
#include "semver/range.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/format.h"

namespace zelk::semver {
namespace {

// The alternatives of a range, each written as its comparators, joined by
// " || "; an empty set prints as "<any>".
std::string expansion(const Range& r) {
  std::string out;
  for (const detail::comparatorSet& set : detail::setsOf(r)) {
    if (!out.empty()) out += " || ";
    // An empty set prints "<any>" rather than nothing, so an empty expected expansion in the table
    // below stays free to mean "must fail".
    out += set.comparators.empty() ? "<any>" : detail::comparatorsText(set.comparators);
  }
  return out;
}

struct ExpansionCase {
  std::string range;
  std::string expanded;
};

TEST(ParseRange, ExpandsEveryFormToComparators) {
  // Traced: "^0.0.x" parses with present 2 (the patch is a wildcard). Caret skips the major step
  // because major is 0 and present is not 1, then takes the minor step because present is 2,
  // giving >=0.0.0 <0.1.0. In "> 1 <= 3.1" each bare operator joins the next field: ">1" with
  // present 1 becomes >=2.0.0, and "<=3.1" becomes <3.2.0.
  const std::vector<ExpansionCase> cases = {
      // Empty sets: nothing, blanks, wildcards, empty alternatives.
      {"", "<any>"},
      {"   ", "<any>"},
      {"*", "<any>"},
      {"x", "<any>"},
      {"X", "<any>"},
      {"||", "<any>"},
      {" || \t", "<any>"},
      {"v", "<any>"},
      {"*.*.*", "<any>"},
      {">=*", "<any>"},
      {"<x", "<any>"},
      {"~*", "<any>"},
      {"^x", "<any>"},
      {"1.x || || 3.x", ">=1.0.0 <2.0.0 || >=3.0.0 <4.0.0"},
      {"1.x ||", ">=1.0.0 <2.0.0"},
      {"|| 2", ">=2.0.0 <3.0.0"},
      {"* || 1.2.3", "<any> || =1.2.3"},
      // X-ranges and exact versions.
      {"1.2.3", "=1.2.3"},
      {"=1.2.3", "=1.2.3"},
      {"v1.2.3", "=1.2.3"},
      {"=v1.2.3", "=1.2.3"},
      {"1.2.3-beta.1+build.7", "=1.2.3-beta.1+build.7"},
      {"=1.2", ">=1.2.0 <1.3.0"},
      {"1", ">=1.0.0 <2.0.0"},
      {"1.x", ">=1.0.0 <2.0.0"},
      {"1.*", ">=1.0.0 <2.0.0"},
      {"1.X.x", ">=1.0.0 <2.0.0"},
      {"1.2.x", ">=1.2.0 <1.3.0"},
      {"1.", ">=1.0.0 <2.0.0"},
      {"9007199254740991", ">=9007199254740991.0.0 <9007199254740992.0.0"},
      // Tilde.
      {"~1", ">=1.0.0 <2.0.0"},
      {"~1.2", ">=1.2.0 <1.3.0"},
      {"~1.2.3", ">=1.2.3 <1.3.0"},
      {"~0.0.1", ">=0.0.1 <0.1.0"},
      {"~1.2.3-beta.2", ">=1.2.3-beta.2 <1.3.0"},
      {"~ 1.2", ">=1.2.0 <1.3.0"},
      // Caret.
      {"^1.2.3", ">=1.2.3 <2.0.0"},
      {"^0.2.3", ">=0.2.3 <0.3.0"},
      {"^0.0.3", ">=0.0.3 <0.0.4"},
      {"^0.0.x", ">=0.0.0 <0.1.0"},
      {"^0.0", ">=0.0.0 <0.1.0"},
      {"^0", ">=0.0.0 <1.0.0"},
      {"^0.x", ">=0.0.0 <1.0.0"},
      {"^0.2", ">=0.2.0 <0.3.0"},
      {"^1", ">=1.0.0 <2.0.0"},
      {"^1.2", ">=1.2.0 <2.0.0"},
      {"^1.2.3-beta.2", ">=1.2.3-beta.2 <2.0.0"},
      {"^0.0.3-rc.1", ">=0.0.3-rc.1 <0.0.4"},
      // Comparisons.
      {"<=1.2", "<1.3.0"},
      {"<=1", "<2.0.0"},
      {"<=1.2.3", "<=1.2.3"},
      {">1", ">=2.0.0"},
      {">1.2", ">=1.3.0"},
      {">1.2.3", ">1.2.3"},
      {"<1.2", "<1.2.0"},
      {"<1", "<1.0.0"},
      {"<1.2.3-rc.1", "<1.2.3-rc.1"},
      {">=1.2", ">=1.2.0"},
      {">=1.2.3-beta", ">=1.2.3-beta"},
      {">= 1.2.3 < 2", ">=1.2.3 <2.0.0"},
      {">=1.2.3 <2", ">=1.2.3 <2.0.0"},
      {"> 1 <= 3.1", ">=2.0.0 <3.2.0"},
      {">=2 <4 || 5.x", ">=2.0.0 <4.0.0 || >=5.0.0 <6.0.0"},
      // Hyphen ranges.
      {"1.2 - 2.3.4", ">=1.2.0 <=2.3.4"},
      {"1.2.3 - 2", ">=1.2.3 <3.0.0"},
      {"1.2.3 - 2.3", ">=1.2.3 <2.4.0"},
      {"1 - 2", ">=1.0.0 <3.0.0"},
      {"1.0.0-rc.1 - 2.0.0-beta", ">=1.0.0-rc.1 <=2.0.0-beta"},
      {"v1 - v2.x", ">=1.0.0 <3.0.0"},
      {"1\t-\t2", ">=1.0.0 <3.0.0"},
      {"1  -   2 >=1.5", ">=1.0.0 <3.0.0 >=1.5.0"},
      {"<5 1 - 2", "<5.0.0 >=1.0.0 <3.0.0"},
      {"1 - 2 || 3 - 4", ">=1.0.0 <3.0.0 || >=3.0.0 <5.0.0"},
      {"1 - 2 3 - 4", ">=1.0.0 <3.0.0 >=3.0.0 <5.0.0"},
      // The vertical tab separates fields but is no white space of the
      // hyphen pattern, so this is three comparators.
      {"1\v-\v2", ""},
  };
  for (const ExpansionCase& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = ParseRange(c.range);
    // Only the failure itself is checked here. The messages are pinned in the error table.
    if (c.expanded.empty()) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(expansion(*r), c.expanded);
    // String must return the input untouched even when the expansion normalises it.
    EXPECT_EQ(r->String(), c.range);
  }
}

struct ErrorCase {
  std::string range;
  std::string message;
};

TEST(ParseRange, ReportsTheFirstFaultWithItsContext) {
  // The wrapper quotes either the comparator or the hyphen match, and a mid-text match includes
  // the white space on both sides. Traced for "1 - 2 - 3": "1 - 2" becomes ">=1.0.0 <3.0.0". The
  // search then goes on from "<3.0.0", which sees " - 3", so the lower endpoint is "<3.0.0" and
  // the quoted match is " <3.0.0 - 3". The "<" then fails as a version number.
  const std::vector<ErrorCase> cases = {
      {"1.x.3", "invalid comparator \"1.x.3\": numeric component follows a wildcard"},
      {"1..3", "invalid comparator \"1..3\": numeric component follows a wildcard"},
      {"1.2.3.4", "invalid comparator \"1.2.3.4\": version has more than three core components"},
      {">=", "operator \">=\" has no version"},
      {">=1.2.3 <", "operator \"<\" has no version"},
      {"1.2.3-", "invalid comparator \"1.2.3-\": identifier 1 is empty"},
      {"1.2.3+", "invalid comparator \"1.2.3+\": identifier 1 is empty"},
      {"1.2.3-01", "invalid comparator \"1.2.3-01\": numeric identifier \"01\" has a leading zero"},
      {"1.2.3+x_y", "invalid comparator \"1.2.3+x_y\": identifier \"x_y\" contains an invalid character"},
      {"1.x-beta", "invalid comparator \"1.x-beta\": prerelease requires a complete version"},
      {"1.2-", "invalid comparator \"1.2-\": prerelease requires a complete version"},
      {"1.2+build", "invalid comparator \"1.2+build\": build metadata requires a complete version"},
      {"latest", "invalid comparator \"latest\": expected decimal digits"},
      {"V1.2.3", "invalid comparator \"V1.2.3\": expected decimal digits"},
      {"vv1", "invalid comparator \"vv1\": expected decimal digits"},
      {"01.2.3", "invalid comparator \"01.2.3\": leading zero is not allowed"},
      {"^9007199254740992", "invalid comparator \"^9007199254740992\": number exceeds npm's maximum safe integer"},
      {"~>1.2", "invalid comparator \"~>1.2\": expected decimal digits"},
      {"=>1", "invalid comparator \"=>1\": expected decimal digits"},
      // A bare operator takes the next field whole, operator and all.
      {"> >=1", "invalid comparator \">>=1\": expected decimal digits"},
      {"1.0.0 -2.0.0", "invalid comparator \"-2.0.0\": prerelease requires a complete version"},
      {"1.0.0- 2.0.0", "invalid comparator \"1.0.0-\": identifier 1 is empty"},
      {"1 || 2 || 3.x.1 || x.1", "invalid comparator \"3.x.1\": numeric component follows a wildcard"},
      {">=1.0.0 - 2.0.0", "invalid hyphen range \">=1.0.0 - 2.0.0\": expected decimal digits"},
      {"* - 2", "invalid hyphen range \"* - 2\": hyphen endpoints must include a major version"},
      {"1 - x", "invalid hyphen range \"1 - x\": hyphen endpoints must include a major version"},
      {"1.x.2 - *", "invalid hyphen range \"1.x.2 - *\": numeric component follows a wildcard"},
      // The match keeps the white-space character on either side.
      {"<1 a - 2 >0", "invalid hyphen range \" a - 2 \": expected decimal digits"},
      {"1 - 2 - 3", "invalid hyphen range \" <3.0.0 - 3\": expected decimal digits"},
      {"1 - 2.3.4.5", "invalid hyphen range \"1 - 2.3.4.5\": version has more than three core components"},
      // The vertical tab belongs to an endpoint, not to the separator.
      {"1 - 2\v3", "invalid hyphen range \"1 - 2\\v3\": expected decimal digits"},
      {"- - 1", "invalid hyphen range \"- - 1\": prerelease requires a complete version"},
      {"1 -  - 2", "invalid hyphen range \"1 -  - \": prerelease requires a complete version"},
      {"a b - c - d", "invalid hyphen range \" b - c \": expected decimal digits"},
      {"1 - 2 -3", "invalid comparator \"-3\": prerelease requires a complete version"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = ParseRange(c.range);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(ParseRange, WrapsTheCauseRetrievably) {
  // The first alternative parses; the second fails. The single cause must carry the bare message
  // without the "invalid comparator" context added around it.
  auto r = ParseRange("^1 || 1.x.3");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().Causes().size(), 1u);
  EXPECT_EQ(r.error().Causes()[0].Message(), "numeric component follows a wildcard");
}

TEST(ParseRange, StringIsTheTextAsPassed) {
  for (const char* text : {"  ^1.2.3 ", "\t1 - 2\n", " || ", "1.x ||  2"}) {
    auto r = ParseRange(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->String(), text);
  }
}

struct SatisfiesCase {
  std::string range;
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
};

TEST(Satisfies, AppliesComparatorsAndThePrereleaseRule) {
  // Traced for "^1.2.3" and "2.0.0-0": the cores tie at <2.0.0, so the full compare ranks the
  // prerelease lower and both bounds hold. The version is still rejected because no bound names a
  // prerelease of 2.0.0.
  const std::vector<SatisfiesCase> cases = {
      {"", {"0.0.0", "1.2.3", "9007199254740991.0.0"}, {"1.2.3-beta", "0.0.0-0"}},
      {"*", {"1.2.3"}, {"1.2.3-beta"}},
      {"x", {"1.2.3"}, {"1.2.3-beta"}},
      {"||", {"1.2.3"}, {"1.2.3-beta"}},
      {"1.2.3", {"1.2.3", "1.2.3+build.7"}, {"1.2.4", "1.2.2", "1.2.3-rc.1"}},
      {"=1.2", {"1.2.0", "1.2.99"}, {"1.3.0", "1.1.9", "1.2.5-beta"}},
      {">=1.0.0-beta <2.0.0", {"1.0.0-beta", "1.0.0-rc.1", "1.0.0", "1.5.0"}, {"1.5.0-alpha", "1.0.0-alpha", "2.0.0"}},
      {"^1.2.3", {"1.2.3", "1.9.9"}, {"1.2.4-beta", "2.0.0-0", "2.0.0", "1.2.2"}},
      {"^1.2.3-beta.2", {"1.2.3-beta.2", "1.2.3-beta.11", "1.2.3", "1.3.0"}, {"1.2.3-beta.1", "1.3.0-beta.3", "2.0.0"}},
      {">=1.2.3-alpha", {"1.2.3-alpha", "1.2.3-beta", "1.2.3", "9.0.0"}, {"2.0.0-rc.1", "1.2.4-alpha"}},
      {"1.2.3-alpha || 2.x", {"1.2.3-alpha", "2.5.0"}, {"1.2.3", "2.0.0-rc.1"}},
      {"1.x", {"1.0.0", "1.99.99"}, {"1.2.3-alpha", "2.0.0", "0.9.9"}},
      {"<1.0.0-rc.1", {"0.9.0", "1.0.0-beta"}, {"1.0.0-rc.1", "1.0.0", "0.9.0-beta"}},
      {"<=1.2.3", {"1.2.3", "1.2.3+b", "0.0.0"}, {"1.2.4", "1.2.3-rc.1"}},
      {">1.2.3", {"1.2.4"}, {"1.2.3", "1.2.3+b"}},
      {"1 - 2", {"1.0.0", "2.99.0"}, {"3.0.0", "0.9.9", "2.0.0-rc.1"}},
      {"1.0.0 - 1.4", {"1.0.0", "1.4.99"}, {"1.5.0"}},
      {"<1.2.3 || >=3", {"1.2.2", "3.0.0"}, {"1.2.3", "2.9.9"}},
      // An alternative that names the prerelease does not lend it to
      // another alternative.
      {">=1.2.3-rc.1 <1.2.3-rc.5 || ^1.2.0", {"1.2.3-rc.2", "1.4.0"}, {"1.2.3-rc.7", "1.4.0-rc.1"}},
      {"1.0.0-0 - 1.0.0", {"1.0.0-alpha", "1.0.0"}, {"1.0.1-0"}},
      {"^0.0.3-rc.1", {"0.0.3-rc.2", "0.0.3"}, {"0.0.4", "0.0.4-rc.1"}},
      {"1.2.3-123456789012345678901 - 2", {"1.2.3-123456789012345678902", "1.2.3-a"}, {"1.2.3-99999"}},
  };
  for (const SatisfiesCase& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = ParseRange(c.range);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    for (const std::string& v : c.accepted) EXPECT_TRUE(r->Satisfies(*ParseVersion(v))) << v;
    for (const std::string& v : c.rejected) EXPECT_FALSE(r->Satisfies(*ParseVersion(v))) << v;
  }
}

// The hyphen rewriting against a literal reading of its definition, with a
// backtracking regular-expression engine (leftmost-first, like ours must
// be) finding each match and the search starting over on the new text.
// Only the expansion of one lone "lower - upper" is taken from the code
// under test.
class HyphenOracle {
 public:
  // The rewritten text, or the error message.
  std::string rewrite(std::string text) const {
    std::smatch m;
    while (std::regex_search(text, m, pattern_)) {
      // Only the expansion of one lone "lower - upper" is taken from rewriteHyphens. Finding
      // matches and splicing them in are done here, independently.
      std::string single = m.str(2) + " - " + m.str(3);
      std::string_view bounds = single;
      std::string storage;
      Status st = detail::rewriteHyphens(bounds, storage);
      // m.str(0) includes groups 1 and 4, matching how rewriteHyphens quotes a match. Causes()[0]
      // is the inner message without its wrapper.
      if (!st.ok()) return Sprintf("invalid hyphen range %q: %s", m.str(0), st.error().Causes()[0].Message());
      // The search restarts from the beginning of the spliced text each time. This is the literal
      // reading that rewriteHyphens' continue-from-the-last-comparator shortcut must reproduce.
      text = m.prefix().str() + m.str(1) + std::string(bounds) + m.str(4) + m.suffix().str();
    }
    return text;
  }

  const std::regex& pattern() const { return pattern_; }

 private:
  // The five characters are spelled out instead of \s, because \s would also match the vertical
  // tab, which the hyphen pattern excludes.
  std::regex pattern_{"(^|[ \t\n\f\r])([^ \t\n\f\r]+)[ \t\n\f\r]+-[ \t\n\f\r]+([^ \t\n\f\r]+)($|[ \t\n\f\r])",
                      std::regex::ECMAScript};
};

// Returns text or error message in the same shape as HyphenOracle::rewrite, so one comparison
// covers both outcomes.
std::string rewritten(std::string_view text) {
  std::string storage;
  Status st = detail::rewriteHyphens(text, storage);
  return st.ok() ? std::string(text) : st.error().Message();
}

TEST(HyphenRanges, MatchLikeALeftmostFirstRegularExpression) {
  const HyphenOracle oracle;
  // Words that are not versions ("-", "--", "a-", "*") make matches that fail. "3 " adds a stray
  // space, and "" lets two gaps touch.
  const std::vector<std::string> words = {"1", "2.3", "v1.x", "4", "1.2.x", "x", "*", "-", "--", "<1", "a-", "1.2.3-rc.1", "3 ", ""};
  // "\v" and " \v " separate fields without counting as pattern white space, and a bare "-" glues
  // words together.
  const std::vector<std::string> gaps = {" ", "  ", "\t", "\v", " - ", " -  ", "\n- ", "-", " \v "};
  // std::mt19937 is fully specified, so a fixed seed gives the same texts on every platform and a
  // failure can be reproduced.
  std::mt19937 random(20240611);
  int matches = 0;
  int rewrites = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int count = 1 + static_cast<int>(random() % 9);
    for (int j = 0; j < count; ++j) {
      // One text in four gets a leading gap, so matches with an empty group 1 at the very start
      // and matches after leading white space both occur.
      if (j > 0 || random() % 4 == 0) text += gaps[random() % gaps.size()];
      text += words[random() % words.size()];
    }
    SCOPED_TRACE(Quote(text));

    std::smatch m;
    auto found = detail::findHyphen(text);
    ASSERT_EQ(found.has_value(), std::regex_search(text, m, oracle.pattern()));
    if (found) {
      ++matches;
      EXPECT_EQ(found->start, static_cast<size_t>(m.position(0)));
      EXPECT_EQ(found->end, static_cast<size_t>(m.position(0) + m.length(0)));
      EXPECT_EQ(found->lowerBegin, static_cast<size_t>(m.position(2)));
      EXPECT_EQ(found->lowerEnd, static_cast<size_t>(m.position(2) + m.length(2)));
      EXPECT_EQ(found->upperBegin, static_cast<size_t>(m.position(3)));
      EXPECT_EQ(found->upperEnd, static_cast<size_t>(m.position(3) + m.length(3)));
    }
    std::string want = oracle.rewrite(text);
    // Comparing the whole rewritten text checks the chains of matches, where rewriteHyphens
    // continues from the last comparator it wrote instead of searching again from the start.
    ASSERT_EQ(rewritten(text), want);
    rewrites += found && !want.starts_with("invalid");
  }
  // The generator must reach the interesting cases.
  EXPECT_GT(matches, 5000);
  EXPECT_GT(rewrites, 1000);
}

TEST(HyphenRanges, RewriteALongRunInOnePass) {
  // Ten thousand hyphen ranges in one alternative.
  std::string text;
  // Each "1 - 2" gives two comparators and the final "3" gives >=3.0.0 <4.0.0, so 10000 × 2 + 2 =
  // 20002. Restarting the search after every replacement would rescan the ever longer text.
  for (int i = 0; i < 10000; ++i) text += "1 - 2 ";
  text += "3";
  auto r = ParseRange(text);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(detail::setsOf(*r)[0].comparators.size(), 20002u);
}

TEST(Range, CopiesAndMovesKeepEveryComparator) {
  // Two comparators stay in place, more move to the heap: cover both.
  for (const char* text : {"^1.2.3", ">=1 <3 >=1.5 <2.8 || 5.x", "1.2.3-rc.1 || ^2 || ~3.1 || >=9"}) {
    SCOPED_TRACE(text);
    Range original = *ParseRange(text);
    const std::string want = expansion(original);
    Range copy = original;
    EXPECT_EQ(expansion(copy), want);
    // The targets start with one alternative ("1") and with three ("1 || 2 || 3"). Assigning
    // sources of one, two and four alternatives over them covers assignment between inline and
    // heap storage.
    Range assigned = *ParseRange("1");
    assigned = copy;
    EXPECT_EQ(expansion(assigned), want);
    Range moved = std::move(copy);
    EXPECT_EQ(expansion(moved), want);
    Range moveAssigned = *ParseRange("1 || 2 || 3");
    moveAssigned = std::move(moved);
    EXPECT_EQ(expansion(moveAssigned), want);
    EXPECT_EQ(moveAssigned.String(), text);
    // Checked last: the copy was moved from, and the original must still hold every comparator.
    EXPECT_EQ(expansion(original), want);
  }
}

TEST(Satisfies, TheEmptyRangeValueAcceptsNothing) {
  // A default Range has no alternatives, so Satisfies has nothing to accept from. This differs
  // from ParseRange(""), which yields one empty set that accepts every release.
  EXPECT_FALSE(Range().Satisfies(*ParseVersion("1.2.3")));
  EXPECT_EQ(Range().String(), "");
}

TEST(Intersects, ComparesBoundsNotPublishedVersions) {
  struct testCase {
    const char* a;
    const char* b;
    bool want;
  };
  // Traced: in "<2" with ">=2" both bounds sit at 2.0.0 but the upper one is exclusive, so there
  // is no overlap. "<=2.0.0" with ">=2.0.0" are both inclusive and meet there. In "^2.1.3" with
  // "2.1.2" the lower bound 2.1.3 passes the upper bound 2.1.2.
  const testCase cases[] = {
      {"^2.1.3", "^2.1.0", true},     {"^2.1.3", "2.1.4 - 2.9", true}, {"^2.1.3", "2.1.2", false},
      {"^1", "^2", false},            {"<2", ">=2", false},            {"<=2.0.0", ">=2.0.0", true},
      {">1.0.0", "1.0.0", false},     {"*", "0.0.1", true},            {"1 || 3", "^3.1", true},
      {"1.x || 2.x", ">=4 <5", false}, {">=1.2.0 <1.3.0", "~1.2.5", true},
  };
  for (const testCase& c : cases) {
    auto a = ParseRange(c.a);
    auto b = ParseRange(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(Intersects(*a, *b), c.want) << c.a << " and " << c.b;
    // Each pair is also checked swapped, because setsIntersect reads a's comparators before b's.
    EXPECT_EQ(Intersects(*b, *a), c.want) << c.b << " and " << c.a;
  }
}

}  // namespace
}  // namespace zelk::semver
