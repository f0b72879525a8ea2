/*
 * Table tests pin down the exact strings Clean and Rel produce, including Rel's error text, and
 * spot-check Join, Dir, Base, IsAbs and Abs. Abs is checked only for being rooted and ending in
 * the expected element, because the working directory differs from run to run.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

TEST(CleanTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a/b/../c", "../../a/c"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"a/b/c/../../../..", ".."},
      {"abc/../def/..", "."},
      {"..a/b", "..a/b"},
      {".../x", ".../x"},
      {"a/..b/../c", "a/c"},
  };
  // The input is streamed with each failure so the failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(JoinTest, SkipsLeadingEmptyAndCleans) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"a", "", "b"}), "a/b");
  // The ".." in the second element cancels "root" from the first, since cleaning runs on the
  // joined text.
  EXPECT_EQ(Join({"/root", "../x/./y"}), "/x/y");
  EXPECT_EQ(Join({"a/", "/b"}), "a/b");
  EXPECT_EQ(Join("/", "node_modules"), "/node_modules");
}

// Each row gives base, then target, then the wanted relative path; a null want means Rel must
// fail.
TEST(RelTest, Table) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b/c", "a/b", ".."},
      {"a/b/c", "a/x/y", "../../x/y"},
      {".", "a/b", "a/b"},
      {"", "a", "a"},
      {"a", ".", ".."},
      {"/", "/a/b", "a/b"},
      {"/root", "/", ".."},
      {"/root/pkgs", "/root/pkgs/../other", "../other"},
      {"/a", "/ab", "../ab"},
      {"..", "a", nullptr},
      {"../x", "../y", "../y"},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const Case& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      // A failing row must give exactly the message Rel formats, which quotes target and base as
      // passed in, not cleaned.
      ASSERT_FALSE(got.ok()) << c.base << " " << c.target;
      EXPECT_EQ(got.error().Message(),
                std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got.ok()) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(PathTest, DirBaseIsAbs) {
  EXPECT_EQ(Dir("a/b/c"), "a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Dir("/c"), "/");
  // Dir cuts at the last "/", so a trailing separator leaves the whole path, which is then
  // cleaned.
  EXPECT_EQ(Dir("/a//b/"), "/a/b");
  EXPECT_EQ(Base("a/b/c"), "c");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(PathTest, AbsJoinsTheWorkingDirectory) {
  auto abs = Abs("sub/../x");
  ASSERT_TRUE(abs.ok());
  EXPECT_TRUE(IsAbs(*abs));
  EXPECT_EQ(Base(*abs), "x");
  // An already rooted path needs no working directory; Abs only cleans it.
  EXPECT_EQ(*Abs("/a/./b/"), "/a/b");
}

}  // namespace
}  // namespace zelk::platform
