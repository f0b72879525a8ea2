/*
 * Tests segment matching through MatchSegment and whole-path matching through MatchPath from
 * workspace.h, covering which inputs match, which patterns are rejected, and that inputs heavy in
 * stars finish quickly. Each table row is run under SCOPED_TRACE, so a failing row reports its
 * pattern and input.
 */
#include "workspace/glob.h"

#include <gtest/gtest.h>

#include "workspace/workspace.h"

namespace zelk::workspace {
namespace {

// An empty pattern compiles to no tokens, so it matches only the empty name. For "*c*c", a failed
// comparison moves the name position just after the most recent star forward by one code point and
// tries again. "?" and classes read one whole code point, so "é" counts as a single character.
TEST(MatchSegment, Cases) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything.at-all", true},
      {"a*", "a", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"*c*c", "xcyc", true},
      {"*c*c", "xcy", false},
      {"a**b", "axyb", true},  // "**" inside a segment is just a star
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "é", true},  // one code point, two bytes
      {"??", "é", false},
      {"caf?", "café", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]", "b", false},
      {"[^a-c]", "z", true},
      {"[α-ω]", "λ", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\a", "a", true},
      {"web-*", "web-app", true},
      {"[!a]", "!", true},  // "!" does not negate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    Result<bool> got = MatchSegment(c.pattern, c.name);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.match);
  }
}

// Each of these patterns fails in compile before any name is looked at. "[]" and "[^]" fail
// because "]" cannot close a class that has no ranges yet. "[a-]" fails because "]" cannot be the
// upper bound. "x\\" ends in a lone backslash. "*[]" shows that a valid star before the bad class
// does not help.
TEST(MatchSegment, MalformedPatternsFailEvenWithoutAMatch) {
  for (const char* pattern : {"[", "[]", "[^]", "[a", "[a-", "[a-]", "[-a]", "[a-]]", "x\\", "[\\", "zzz[", "*[]"}) {
    SCOPED_TRACE(pattern);
    Result<bool> got = MatchSegment(pattern, "a");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "syntax error in pattern");
    EXPECT_TRUE(Is(got.error(), SyntaxError()));
  }
}

// compile merges the 40 stars into one anyRun token, so the pattern is [anyRun, literal b]. Each
// of the 5000 "a"s fails against "b" once before the star takes it, which keeps the work linear.
// The last token is never reached, so the result is false.
TEST(MatchSegment, ManyStarsStayFast) {
  // Naive recursion would take exponential time on this input.
  std::string pattern(40, '*');
  pattern += "b";
  std::string name(5000, 'a');
  Result<bool> got = MatchSegment(pattern, name);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

TEST(MatchPath, Cases) {
  struct {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"packages/*", "packages/a", true},
      {"packages/*", "packages", false},
      {"packages/*", "packages/a/b", false},
      {"packages/**", "packages", true},
      {"packages/**", "packages/a", true},
      {"packages/**", "packages/a/b", true},
      {"packages/**", "other/a", false},
      {"**", "a/b/c", true},
      {"**/web", "apps/web", true},
      {"**/web", "web", true},
      {"**/web", "apps/x/web/y", false},
      {"a/**/b/**/c", "a/b/c", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/y/c", false},
      {"./apps/*", "apps/web", true},
      {"apps/*", "./apps/web", true},
      {"apps/*/", "apps/web", false},  // not cleaned: the trailing empty segment must match
      {"apps//web", "apps/web", false},
      {"apps/w?b", "apps/web", true},
      {"apps/[a-z]*", "apps/Web", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    Result<bool> got = MatchPath(c.pattern, c.path);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.match);
  }
}

// "./" is expected to leave nothing after its prefix, so it is reported as empty, not as a syntax
// error.
TEST(MatchPath, Errors) {
  for (const char* pattern : {"", "./"}) {
    Result<bool> got = MatchPath(pattern, "a");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "path pattern is empty");
  }
  // Every segment is checked, also after a segment that already fails.
  Result<bool> got = MatchPath("nomatch/[x", "a/b");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "syntax error in pattern");
}

// This pattern has 31 segments and the path has 61. No path segment is "z", so every split has to
// fail. The test expects this to be settled quickly rather than by trying every way of dividing
// the path among the 30 "**" segments.
TEST(MatchPath, ManyDoubleStarsStayFast) {
  std::string pattern;
  for (int i = 0; i < 30; i++) pattern += "**/";
  pattern += "z";
  std::string path;
  for (int i = 0; i < 60; i++) path += "a/";
  path += "b";
  Result<bool> got = MatchPath(pattern, path);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace zelk::workspace
