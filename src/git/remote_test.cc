#include "git/internal/remote.h"

#include <gtest/gtest.h>

namespace zelk::git {
namespace {

const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c'), kD(40, 'd'), kE(40, 'e'), kF(40, 'f');

std::vector<RemoteRef> refs() {
  std::string text = kA + "\tHEAD\n" + kA + "\trefs/heads/main\n" + kB + "\trefs/heads/dev\n" + kC +
                     "\trefs/tags/v1.0.0\n" + kD + "\trefs/tags/v1.2.0\n" + kE + "\trefs/tags/v1.2.0^{}\n" + kF +
                     "\trefs/tags/2.0.0\n" + kB + "\trefs/tags/nightly\nnot a line\n";
  return ParseRemoteRefs(text);
}

TEST(PickCommit, RefsTagsAndRanges) {
  struct Case {
    std::string fragment;
    std::string commit;
  };
  const Case cases[] = {
      {"", kA},
      {"#main", kA},
      {"#dev", kB},
      {"#v1.0.0", kC},
      {"#v1.2.0", kE},  // an annotated tag gives its commit
      {"#refs/heads/dev", kB},
      {"#semver:^1.0.0", kE},
      {"#semver:~1.0.0", kC},
      {"#semver:*", kF},
      {"#" + std::string(40, '9'), std::string(40, '9')},
      {"#abc1234", ""},  // perhaps an abbreviated commit
  };
  std::vector<RemoteRef> all = refs();
  ASSERT_EQ(all.size(), 8u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    auto s = specifier::ParseGitSource("git+file:///r" + c.fragment);
    ASSERT_TRUE(s.ok());
    auto commit = PickCommit(*s, all);
    ASSERT_TRUE(commit.ok()) << commit.error().Message();
    EXPECT_EQ(*commit, c.commit);
  }
}

TEST(PickCommit, NothingMatches) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"git+file:///r#semver:^3", "no tag of file:///r satisfies semver:^3"},
      {"git+file:///r#semver:>>1", ""},
      {"git+file:///r#feature", "file:///r has no branch, tag or commit \"feature\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto commit = PickCommit(*specifier::ParseGitSource(c.text), refs());
    ASSERT_FALSE(commit.ok());
    if (*c.message) {
      EXPECT_EQ(commit.error().Message(), c.message);
    }
  }
  auto headless = PickCommit(*specifier::ParseGitSource("git+file:///r"), {});
  ASSERT_FALSE(headless.ok());
  EXPECT_EQ(headless.error().Message(), "file:///r has no HEAD; name a branch, tag or commit after \"#\"");
}

}  // namespace
}  // namespace zelk::git
