#include "workspace/locate.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::workspace {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A workspace at ws (packages/a a member, docs a package outside it) next
// to a plain project at plain, in a fresh temporary directory.
class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempDir> made = platform::TempDir::Make("", "locate-test-*");
    ASSERT_TRUE(made.ok()) << made.error().Message();
    dir_.emplace(std::move(*made));
    top = dir_->Path();
    write("ws/package.json", R"({"name": "ws", "private": true, "workspaces": ["packages/*"]})");
    write("ws/packages/a/package.json", R"({"name": "a", "version": "1.0.0"})");
    mkdir("ws/packages/a/src/deep");
    mkdir("ws/scripts");
    write("ws/docs/package.json", R"({"name": "docs"})");
    mkdir("ws/docs/guide");
    write("plain/package.json", R"({"name": "plain"})");
    mkdir("plain/lib");
    // A pnpm workspace: its packages named by pnpm-workspace.yaml.
    write("pn/package.json", R"({"name": "pn", "private": true})");
    write("pn/pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n");
    write("pn/packages/a/package.json", R"({"name": "a", "version": "1.0.0"})");
  }

  std::string path(const std::string& relative) const { return platform::Join(top, relative); }

  void mkdir(const std::string& relative) { ASSERT_TRUE(platform::MkdirAll(path(relative), 0755).ok()); }

  void write(const std::string& relative, const std::string& text) {
    mkdir(platform::Dir(relative));
    ASSERT_TRUE(platform::WriteFile(path(relative), text, 0644).ok());
  }

  std::optional<platform::TempDir> dir_;
  std::string top;
};

TEST_F(LocateTest, FindsThePackageAndItsRoot) {
  struct Case {
    std::string from;
    std::string packageDir;
    std::string root;
    std::string member;  // the workspace path of Member; empty for none
  };
  const Case cases[] = {
      {"plain", "plain", "plain", ""},
      {"plain/lib", "plain", "plain", ""},
      {"ws", "ws", "ws", ""},
      {"ws/packages/a", "ws/packages/a", "ws", "packages/a"},
      {"ws/packages/a/src/deep", "ws/packages/a", "ws", "packages/a"},
      // A directory of the root that holds no package of its own belongs
      // to the root.
      {"ws/scripts", "ws", "ws", ""},
      {"ws/packages", "ws", "ws", ""},
      {"pn/packages/a", "pn/packages/a", "pn", "packages/a"},
  };
  for (const Case& c : cases) {
    Result<Location> got = Locate(path(c.from));
    ASSERT_TRUE(got.ok()) << c.from << ": " << got.error().Message();
    EXPECT_EQ(got->PackageDir, path(c.packageDir)) << c.from;
    EXPECT_EQ(got->Root, path(c.root)) << c.from;
    EXPECT_EQ(got->Package->Path, platform::Join(path(c.packageDir), "package.json")) << c.from;
    EXPECT_EQ(got->RootManifest->Path, platform::Join(path(c.root), "package.json")) << c.from;
    if (c.root == "ws" || c.root == "pn") {
      ASSERT_NE(got->Workspace, nullptr) << c.from;
      // The root manifest is read once, and the workspace holds that copy.
      EXPECT_EQ(got->Workspace->Manifest, got->RootManifest) << c.from;
      EXPECT_EQ(got->Workspace->Root, path(c.root)) << c.from;
    } else {
      EXPECT_EQ(got->Workspace, nullptr) << c.from;
    }
    EXPECT_EQ(got->Member ? got->Member->Path : "", c.member) << c.from;
    if (got->Member) {
      EXPECT_EQ(got->Member, got->Workspace->PackagesByName.at("a")) << c.from;
    }
  }
}

TEST_F(LocateTest, ReportsWhatItCannotPlace) {
  // A package inside the workspace root that the patterns do not select.
  for (const std::string from : {"ws/docs", "ws/docs/guide"}) {
    Result<Location> got = Locate(path(from));
    ASSERT_FALSE(got.ok()) << from;
    const auto* outside = As<NotMemberError>(got.error());
    ASSERT_NE(outside, nullptr) << got.error().Message();
    EXPECT_EQ(outside->Package, path("ws/docs"));
    EXPECT_EQ(outside->Root, path("ws"));
    EXPECT_EQ(got.error().Message(), path("ws/docs") + " is not a package in workspace " + path("ws"));
  }

  // A package.json that cannot be inspected is an error, never taken for
  // an absent one: the walk would otherwise cross a package unseen.
  mkdir("ws/packages/a/loop");
  ASSERT_TRUE(platform::Symlink("package.json", path("ws/packages/a/loop/package.json")).ok());
  Result<Location> loop = Locate(path("ws/packages/a/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_THAT(loop.error().Message(), StartsWith("inspect " + path("ws/packages/a/loop/package.json") + ": "));

  // A manifest on the way up that does not parse.
  write("plain/lib/broken/package.json", "{");
  Result<Location> broken = Locate(path("plain/lib/broken"));
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Message(), HasSubstr(path("plain/lib/broken/package.json")));
}

TEST_F(LocateTest, UnreadableDirectoryIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  mkdir("plain/sealed");
  ASSERT_TRUE(platform::Chmod(path("plain/sealed"), 0).ok());
  Result<Location> got = Locate(path("plain/sealed"));
  ASSERT_TRUE(platform::Chmod(path("plain/sealed"), 0755).ok());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("inspect " + path("plain/sealed/package.json") + ": "));
  EXPECT_THAT(got.error().Message(), HasSubstr("permission denied"));
}

TEST_F(LocateTest, NoManifestAnywhere) {
  for (std::string dir = top; dir != "/"; dir = platform::Dir(dir)) {
    if (platform::Stat(platform::Join(dir, "package.json")).ok()) GTEST_SKIP() << "a package.json above " << top;
  }
  if (platform::Stat("/package.json").ok()) GTEST_SKIP() << "a package.json at /";
  mkdir("empty/inner");
  Result<Location> got = Locate(path("empty/inner"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "no package.json found from " + path("empty/inner"));
}

}  // namespace
}  // namespace zelk::workspace
