/*
 * Tests WalkDir on a fixed temporary tree built before each test: three directories with nested
 * files, one top-level file and a symbolic link to a directory. Visit runs a walk, records each
 * relative path with a type marker, and lets a test hook choose what the callback returns. The
 * expected vectors therefore check ordering and pruning together.
 */
#include "platform/walk.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::platform {
namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Make("", "zelk-walk-test-*");
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    // The names are not in sorted order, so the expected vectors test the walk's own ordering; "a"
    // and "a-b" put a whole subtree between a name and a longer name it prefixes.
    for (const char* f : {"b/x", "a/node_modules/m/package.json", "a/package.json", "a-b/y", "c"}) {
      ASSERT_TRUE(MkdirAll(Dir(P(f)), 0755).ok());
      ASSERT_TRUE(WriteFile(P(f), "", 0644).ok());
    }
    // A relative target, resolved against the link's own directory; the walk must report the link
    // and not descend into b.
    ASSERT_TRUE(Symlink("b", P("link")).ok());
  }
  std::string P(std::string_view rel) const { return Join(tmp_->Path(), rel); }

  // The relative paths visited, with "/" after directories and "@" after links.
  std::vector<std::string> Visit(const std::function<Status(const std::string&, const DirEntry&)>& extra) {
    std::vector<std::string> seen;
    Status st = WalkDir(tmp_->Path(), [&](const std::string& path, const DirEntry* e, const Error& err) -> Status {
      // Any error, a directory that could not be read included, ends the walk and fails the EXPECT
      // below.
      if (!err.ok()) return err;
      // For the root this is ".", which the expected lists show as "./".
      std::string rel = *Rel(tmp_->Path(), path);
      seen.push_back(rel + (e->IsDir() ? "/" : e->Type == FileType::Symlink ? "@" : ""));
      return extra ? extra(rel, *e) : Ok();
    });
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return seen;
  }

  std::optional<TempDir> tmp_;
};

TEST_F(WalkTest, VisitsInByteOrderWithoutFollowingLinks) {
  EXPECT_EQ(Visit(nullptr), (std::vector<std::string>{"./", "a/", "a/node_modules/", "a/node_modules/m/",
                                                      "a/node_modules/m/package.json", "a/package.json", "a-b/",
                                                      "a-b/y", "b/", "b/x", "c", "link@"}));
}

TEST_F(WalkTest, SkipsSubtreesAndStops) {
  auto skipped = Visit([](const std::string&, const DirEntry& e) -> Status {
    if (e.IsDir() && e.Name == "node_modules") return SkipDir();
    return Ok();
  });
  // node_modules is still reported, because the callback sees it before pruning, but m and its
  // package.json are not.
  EXPECT_EQ(skipped, (std::vector<std::string>{"./", "a/", "a/node_modules/", "a/package.json", "a-b/", "a-b/y",
                                               "b/", "b/x", "c", "link@"}));

  // SkipDir from a file skips the rest of its directory.
  auto rest = Visit([](const std::string& rel, const DirEntry&) -> Status {
    return rel == "a-b/y" || rel == "a/node_modules/m/package.json" ? SkipDir() : Ok();
  });
  // Both files are the last entries of their directories, so the list equals the unpruned walk:
  // SkipDir from a file is neither an error nor the end of the walk.
  EXPECT_EQ(rest, (std::vector<std::string>{"./", "a/", "a/node_modules/", "a/node_modules/m/",
                                            "a/node_modules/m/package.json", "a/package.json", "a-b/", "a-b/y", "b/",
                                            "b/x", "c", "link@"}));

  // Rel gives directory names without the marker, so "a-b" matches the directory; nothing from b
  // onward is recorded, and Visit still sees success.
  auto all = Visit([](const std::string& rel, const DirEntry&) -> Status { return rel == "a-b" ? SkipAll() : Ok(); });
  EXPECT_EQ(all.back(), "a-b/");
}

TEST_F(WalkTest, ReportsFailures) {
  Status st = WalkDir(tmp_->Path(), [](const std::string&, const DirEntry* e, const Error&) -> Status {
    return e->Name == "x" ? NewError("stop here") : Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "stop here");

  std::string missing = P("missing");
  Status root = WalkDir(missing, [](const std::string&, const DirEntry* e, const Error& err) -> Status {
    EXPECT_EQ(e, nullptr);
    return err;
  });
  ASSERT_FALSE(root.ok());
  // The root's Lstat failure reaches the callback with a null entry, and the error it returns
  // comes back from WalkDir unchanged.
  EXPECT_EQ(root.error().Message(), "lstat " + missing + ": no such file or directory");

  // A root that is a file is visited alone.
  int calls = 0;
  ASSERT_TRUE(WalkDir(P("c"), [&](const std::string& path, const DirEntry* e, const Error&) -> Status {
    ++calls;
    EXPECT_EQ(path, P("c"));
    EXPECT_EQ(e->Type, FileType::Regular);
    return Ok();
  }).ok());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zelk::platform
