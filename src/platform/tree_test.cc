#include "platform/tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::platform {
namespace {

// A deep tree with read-only and unsearchable directories, files of every
// mode and links leading out of it, which removal must never follow.
void buildTree(const std::string& root, const std::string& outside, int width) {
  ASSERT_TRUE(Mkdir(root, 0755).ok());
  for (int i = 0; i < width; ++i) {
    std::string dir = Join(root, "pkg" + std::to_string(i));
    std::string deep = Join({dir, "a", "b", "c", "d"});
    ASSERT_TRUE(MkdirAll(deep, 0755).ok());
    ASSERT_TRUE(WriteFile(Join(deep, "file.js"), "x", 0644).ok());
    ASSERT_TRUE(WriteFile(Join(dir, "ro.txt"), "y", 0444).ok());
    ASSERT_TRUE(Symlink(outside, Join(dir, "out")).ok());
    ASSERT_TRUE(Symlink(Join(outside, "keep.txt"), Join(deep, "keep")).ok());
    ASSERT_TRUE(Chmod(Join({dir, "a", "b"}), 0555).ok());
    ASSERT_TRUE(Chmod(Join({dir, "a", "b", "c"}), 0000).ok());
  }
  ASSERT_TRUE(WriteFile(Join(root, "top.txt"), "z", 0600).ok());
  ASSERT_TRUE(Chmod(root, 0500).ok());
}

TEST(RemoveTreeTest, RemovesDeepReadOnlyTreesWithoutFollowingLinks) {
  auto tmp = TempDir::Make("", "zelk-tree-test-*");
  ASSERT_TRUE(tmp.ok());
  std::string outside = Join(tmp->Path(), "outside");
  ASSERT_TRUE(Mkdir(outside, 0755).ok());
  ASSERT_TRUE(WriteFile(Join(outside, "keep.txt"), "keep", 0644).ok());
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    std::string root = Join(tmp->Path(), "tree");
    buildTree(root, outside, 9);
    ASSERT_TRUE(RemoveTree(root, workers).ok());
    EXPECT_FALSE(Lstat(root).ok());
    EXPECT_EQ(*ReadFile(Join(outside, "keep.txt")), "keep");
    EXPECT_EQ(Lstat(outside)->Mode & 0777, 0755u);
  }
  // A missing path is nothing to do; a link as the path is removed, not
  // what it leads to.
  EXPECT_TRUE(RemoveTree(Join(tmp->Path(), "missing"), 2).ok());
  std::string link = Join(tmp->Path(), "link");
  ASSERT_TRUE(Symlink(outside, link).ok());
  EXPECT_TRUE(RemoveTree(link, 2).ok());
  EXPECT_FALSE(Lstat(link).ok());
  EXPECT_TRUE(Lstat(Join(outside, "keep.txt")).ok());
}

TEST(CopyFileDataTest, CopiesFromTheCurrentOffsetToTheEnd) {
  auto tmp = TempDir::Make("", "zelk-tree-test-*");
  ASSERT_TRUE(tmp.ok());
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 23));
  std::string from = Join(tmp->Path(), "from"), to = Join(tmp->Path(), "to");
  ASSERT_TRUE(WriteFile(from, data, 0644).ok());
  auto in = OpenFile(from, O_RDONLY, 0);
  auto out = OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_EQ(::lseek(in->FD(), 5, SEEK_SET), 5);
  ASSERT_TRUE(CopyFileData(in->FD(), out->FD(), from).ok());
  EXPECT_EQ(*ReadFile(to), data.substr(5));
}

}  // namespace
}  // namespace zelk::platform
