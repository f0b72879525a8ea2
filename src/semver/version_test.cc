/*
 * Tests ParseVersion and Version::Compare through round trips, field checks, exact error messages
 * and pairwise ordering. The rejection table follows the order of the checks in ParseVersion:
 * emptiness, whitespace, build, prerelease, then core, so each text names the first fault the
 * parser meets. The ordering test compares every pair in a sorted list, which checks both
 * directions and equality at once.
 */
#include "semver/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::semver {
namespace {

TEST(ParseVersion, AcceptsCanonicalVersionsAndPrintsThemBack) {
  // Each text must print back unchanged. The list covers the safe-integer limit in each core
  // position and a lone dash as a prerelease identifier ("1.2.3--"). It also covers a leading zero
  // allowed in build ("+001") and a numeric identifier too long for uint64_t, kept as text.
  for (const char* text : {"0.0.0", "1.2.3", "9007199254740991.0.0", "0.9007199254740991.9007199254740991",
                           "1.0.0-rc.1+build.5", "1.2.3-beta-1", "1.2.3+001", "1.2.3-0", "1.2.3--",
                           "1.2.3-x.7.z.92", "1.2.3-123456789012345678901", "10.20.30-A-b.0+Z.-"}) {
    SCOPED_TRACE(text);
    auto v = ParseVersion(text);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->String(), text);
  }
}

TEST(ParseVersion, KeepsFieldsAndIdentifierKinds) {
  // Only the first dash starts the prerelease, so "beta-1" stays one alphanumeric identifier,
  // while "22" is numeric and "x1" is not.
  auto v = ParseVersion("1.2.3-beta-1.22.x1+001.b");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Major, 1u);
  EXPECT_EQ(v->Minor, 2u);
  EXPECT_EQ(v->Patch, 3u);
  EXPECT_EQ(v->Prerelease, (std::vector<Identifier>{{"beta-1", false}, {"22", true}, {"x1", false}}));
  EXPECT_EQ(v->Build, (std::vector<std::string>{"001", "b"}));
  EXPECT_TRUE(v->IsPrerelease());

  auto release = ParseVersion("1.0.0+build.5");
  ASSERT_TRUE(release.ok());
  EXPECT_FALSE(release->IsPrerelease());
  EXPECT_TRUE(ParseVersion("1.0.0-rc.1+build.5")->IsPrerelease());
  // A default Version has no identifiers and so is a release.
  EXPECT_FALSE(Version{}.IsPrerelease());
  EXPECT_EQ(Version{}.String(), "0.0.0");
}

TEST(ParseVersion, RejectsWithTheFirstFaultInOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "version is empty"},
      {" 1.2.3", "version contains surrounding whitespace"},
      {"1.2.3\n", "version contains surrounding whitespace"},
      {"1.2.3\u00a0", "version contains surrounding whitespace"},
      {"\u20281.2.3", "version contains surrounding whitespace"},
      {"v1.2.3", "invalid major version \"v1\": expected decimal digits"},
      {"=1.2.3", "invalid major version \"=1\": expected decimal digits"},
      {"1.2", "version core must contain major, minor, and patch"},
      {"1.2.3.4", "version core must contain major, minor, and patch"},
      {"1..3", "invalid minor version \"\": number is empty"},
      {"01.2.3", "invalid major version \"01\": leading zero is not allowed"},
      {"1.00.3", "invalid minor version \"00\": leading zero is not allowed"},
      {"1.2.0x1", "invalid patch version \"0x1\": leading zero is not allowed"},
      {"1.2.3x", "invalid patch version \"3x\": expected decimal digits"},
      {"1.\u0663.3", "invalid minor version \"\u0663\": expected decimal digits"},
      {"9007199254740992.0.0",
       "invalid major version \"9007199254740992\": number exceeds npm's maximum safe integer"},
      {"123456789012345678901234567890.0.0",
       "invalid major version \"123456789012345678901234567890\": number exceeds npm's maximum safe integer"},
      {"1.2.99999999999999999999", "invalid patch version \"99999999999999999999\": number exceeds npm's maximum safe integer"},
      {"1.2.3-", "prerelease is empty"},
      {"1.2.3-a..b", "invalid prerelease: identifier 2 is empty"},
      {"1.2.3-a.", "invalid prerelease: identifier 2 is empty"},
      {"1.2.3-01", "invalid prerelease: numeric identifier \"01\" has a leading zero"},
      {"1.2.3-a_b", "invalid prerelease: identifier \"a_b\" contains an invalid character"},
      {"1.2.3-\u00e9", "invalid prerelease: identifier \"\u00e9\" contains an invalid character"},
      {"1.2.3+", "build metadata is empty"},
      {"1.2.3+x+y", "invalid build metadata: identifier \"x+y\" contains an invalid character"},
      {"1.2.3+a..b", "invalid build metadata: identifier 2 is empty"},
      // Build metadata is examined before the prerelease and the core.
      {"1.2-x+", "build metadata is empty"},
      {"1.2-01+a_b", "invalid build metadata: identifier \"a_b\" contains an invalid character"},
      {"x.y.z-01", "invalid prerelease: numeric identifier \"01\" has a leading zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

// The prerelease error wraps the identifier error through %w, so the outer error has one cause
// holding the inner message alone.
TEST(ParseVersion, WrappedCausesStayRetrievable) {
  auto v = ParseVersion("1.2.3-a..b");
  ASSERT_FALSE(v.ok());
  ASSERT_EQ(v.error().Causes().size(), 1u);
  EXPECT_EQ(v.error().Causes()[0].Message(), "identifier 2 is empty");
}

// The list checks several orderings: numeric identifiers below alphanumeric ones, and numeric ones
// by length, so "999999999999999999999" sits above "10". It also checks uppercase below lowercase
// by byte, a shorter identifier list below a longer one, and every prerelease below its release.
TEST(Compare, OrdersByPrecedence) {
  // Each version is below every later one.
  const std::vector<std::string> ascending = {
      "0.0.0",         "0.0.1",          "0.1.0",          "1.0.0-0",          "1.0.0-2",
      "1.0.0-10",      "1.0.0-999999999999999999999",    "1.0.0-A",          "1.0.0-Beta",
      "1.0.0-a",       "1.0.0-alpha",    "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",  "1.0.0-beta.11",  "1.0.0-rc.1",     "1.0.0",            "1.0.1",
      "1.2.0",         "2.0.0",          "10.0.0",         "9007199254740991.0.0",
  };
  std::vector<Version> versions;
  for (const std::string& text : ascending) versions.push_back(*ParseVersion(text));
  for (size_t i = 0; i < versions.size(); ++i) {
    for (size_t j = 0; j < versions.size(); ++j) {
      // The expected sign follows from the positions alone: i before j means -1, the reverse +1,
      // the same index 0.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(versions[i].Compare(versions[j]), want) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(Compare, IgnoresBuildMetadata) {
  EXPECT_EQ(ParseVersion("1.2.3+a")->Compare(*ParseVersion("1.2.3+b")), 0);
  EXPECT_EQ(ParseVersion("1.2.3+a")->Compare(*ParseVersion("1.2.3")), 0);
  EXPECT_EQ(ParseVersion("1.2.3-rc.1+a")->Compare(*ParseVersion("1.2.3-rc.1+zz.9")), 0);
  // Compare ignores build metadata but operator== does not, so these two differ while comparing
  // equal above.
  EXPECT_NE(*ParseVersion("1.2.3+a"), *ParseVersion("1.2.3+b"));
}

}  // namespace
}  // namespace zelk::semver
