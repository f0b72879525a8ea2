#include "platform/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "platform/path.h"

namespace zelk::platform {
namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = ReadDir(dir);
  for (const DirEntry& e : *entries) names.push_back(e.Name);
  return names;
}

TEST(TempTest, PatternsPlaceTheRandomPart) {
  auto dir = TempDir::Make("", "zelk-temp-test-*");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(Dir(dir->Path()), Clean(TempDirectory()));
  EXPECT_EQ(Stat(dir->Path())->Mode, 0700u);

  auto star = CreateTemp(dir->Path(), ".zelk-pack-*.tgz");
  ASSERT_TRUE(star.ok());
  std::string name = Base(star->Name());
  EXPECT_EQ(name.rfind(".zelk-pack-", 0), 0u);
  EXPECT_GT(name.size(), std::string(".zelk-pack-.tgz").size());
  EXPECT_EQ(name.substr(name.size() - 4), ".tgz");
  EXPECT_EQ(Stat(star->Name())->Mode, 0600u);

  auto appended = CreateTemp(dir->Path(), ".artifact-");
  ASSERT_TRUE(appended.ok());
  EXPECT_EQ(Base(appended->Name()).rfind(".artifact-", 0), 0u);
  EXPECT_GT(Base(appended->Name()).size(), std::string(".artifact-").size());

  // Only the last star is replaced.
  auto two = MkdirTemp(dir->Path(), "a*b*");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(Base(*two).rfind("a*b", 0), 0u);
  EXPECT_TRUE(Stat(*two)->IsDir());

  auto bad = CreateTemp(dir->Path(), "x/y*");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "createtemp x/y*: pattern contains path separator");

  auto missing = MkdirTemp(Join(dir->Path(), "missing"), "d-*");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(TempTest, TempDirAndRemoveOnExitCleanUp) {
  std::string path;
  {
    auto dir = TempDir::Make("", "zelk-temp-test-*");
    ASSERT_TRUE(dir.ok());
    path = dir->Path();
    ASSERT_TRUE(MkdirAll(Join(path, "a/b"), 0755).ok());
    ASSERT_TRUE(WriteFile(Join(path, "a/b/f"), "x", 0644).ok());
    TempDir moved = std::move(*dir);
    EXPECT_EQ(moved.Path(), path);
    {
      RemoveOnExit kept(Join(path, "a"));
      kept.Dismiss();
      RemoveOnExit gone(Join(path, "a/b"));
    }
    EXPECT_TRUE(Stat(Join(path, "a")).ok());
    EXPECT_TRUE(IsNotExist(Stat(Join(path, "a/b")).error()));
  }
  EXPECT_TRUE(IsNotExist(Stat(path).error()));
}

TEST(TempTest, WriteFileAtomicReplacesWholeFileWithExactMode) {
  auto dir = TempDir::Make("", "zelk-temp-test-*");
  ASSERT_TRUE(dir.ok());
  std::string target = Join(dir->Path(), "zelk.lock");
  ASSERT_TRUE(WriteFile(target, "old", 0600).ok());
  mode_t old = ::umask(0077);
  Status st = WriteFileAtomic(target, "new\n", 0644, ".zelk-lock-*");
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*ReadFile(target), "new\n");
  EXPECT_EQ(Stat(target)->Mode, 0644u);
  EXPECT_EQ(Names(dir->Path()), std::vector<std::string>{"zelk.lock"});

  // A failed rename (a non-empty directory is in the way) leaves no
  // temporary file and keeps what was there.
  std::string blocked = Join(dir->Path(), "blocked");
  ASSERT_TRUE(MkdirAll(Join(blocked, "inner"), 0755).ok());
  Status failed = WriteFileAtomic(blocked, "x", 0644, ".zelk-lock-*");
  ASSERT_FALSE(failed.ok());
  auto* le = As<LinkError>(failed.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Op, "rename");
  EXPECT_EQ(le->New, blocked);
  EXPECT_EQ(Names(dir->Path()), (std::vector<std::string>{"blocked", "zelk.lock"}));
}

}  // namespace
}  // namespace zelk::platform
