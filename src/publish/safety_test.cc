/*
 * Checks the publication safety rules by the exact error messages that tag validation, tag choice,
 * latest movement and artifact comparison return.
 */
#include "publish/safety.h"

#include <gtest/gtest.h>

namespace zelk::publish {
namespace {

// Dereferences the parse result unchecked, so only valid version texts belong here.
semver::Version v(const char* text) { return *semver::ParseVersion(text); }

TEST(Tags, ValidatesTheTagsAUserMaySet) {
  struct tagCase {
    std::string tag;
    std::string message;  // empty: accepted
  };
  // Cases cover a non-ASCII letter, both forbidden leading characters, an inner space and slash, a
  // version-shaped tag, leading whitespace and the empty tag.
  std::vector<tagCase> cases = {
      {"next", ""},
      {"beta_2", ""},
      {"canary.1", ""},
      {"prüfung", ""},
      {".hidden", R"(publication tag ".hidden" has an invalid first character)"},
      {"-x", R"(publication tag "-x" has an invalid first character)"},
      {"a b", R"(publication tag "a b" contains invalid character ' ')"},
      {"a/b", R"(publication tag "a/b" contains invalid character '/')"},
      {"1.2.3", R"(publication tag "1.2.3" must not be a semantic version)"},
      {" next", "publication tag is empty or contains surrounding whitespace"},
      {"", "publication tag is empty or contains surrounding whitespace"},
  };
  for (const tagCase& c : cases) {
    Status st = validateTag(c.tag);
    // An accepted tag is compared as an empty message, so one expectation covers both outcomes;
    // the streamed tag names the failing case.
    EXPECT_EQ(st.ok() ? std::string() : st.error().Message(), c.message) << c.tag;
  }
}

TEST(Tags, PrereleasesNeedAnExplicitTagOtherThanLatest) {
  // Without an explicit tag, a prerelease fails before latest is even considered.
  EXPECT_EQ(effectiveTag(v("1.0.0-beta.1"), "", false).error().Message(),
            "prerelease 1.0.0-beta.1 requires an explicit non-latest tag such as --tag next");
  EXPECT_EQ(effectiveTag(v("1.0.0-beta.1"), "latest", true).error().Message(),
            "prerelease 1.0.0-beta.1 cannot be published under latest");
  EXPECT_EQ(*effectiveTag(v("1.0.0-beta.1"), "next", true), "next");
  EXPECT_EQ(*effectiveTag(v("1.0.0"), "", false), "latest");
  EXPECT_EQ(*effectiveTag(v("1.0.0"), "legacy", true), "legacy");
}

TEST(Latest, MovesOnlyForward) {
  EXPECT_TRUE(validateLatest(v("1.0.0"), "", false).ok());
  EXPECT_TRUE(validateLatest(v("2.1.0"), "2.0.0", false).ok());
  // The same version passes only with alreadyPublished set; the unpublished case below is reported
  // as sideways.
  EXPECT_TRUE(validateLatest(v("2.0.0"), "2.0.0", true).ok());
  EXPECT_EQ(validateLatest(v("1.5.0"), "2.0.0", false).error().Message(),
            "refusing to move latest backward from 2.0.0 to 1.5.0");
  EXPECT_EQ(validateLatest(v("2.0.0"), "2.0.0", false).error().Message(),
            "refusing to move latest sideways from 2.0.0 to 2.0.0");
  // A current latest that is not a version fails rather than letting any version through.
  EXPECT_EQ(validateLatest(v("2.0.0"), "banana", false).error().Message(),
            R"(registry latest tag "banana" is not a valid semantic version)");
}

TEST(Artifacts, ComparesByIntegrityThenBySha1) {
  pack::Artifact a;
  a.Integrity = "sha512-abc";
  a.Shasum = "0123";
  // The integrity values match, so the differing SHA-1 ffff is ignored.
  EXPECT_TRUE(sameArtifact({"sha512-abc", "ffff"}, a));
  // A matching SHA-1 does not rescue a differing integrity.
  EXPECT_FALSE(sameArtifact({"sha512-xyz", "0123"}, a));
  EXPECT_TRUE(sameArtifact({"", "0123"}, a));
  // With neither field set, the record never matches.
  EXPECT_FALSE(sameArtifact({"", ""}, a));
}

}  // namespace
}  // namespace zelk::publish
