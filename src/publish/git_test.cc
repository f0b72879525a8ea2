/*
 * Runs the git checker against real repositories built with shell commands in a fresh temporary
 * directory per test: a clean tree, untracked and modified files, a branch other than main, a
 * detached HEAD, and a directory outside any repository.
 */
#include "publish/git.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::publish {
namespace {

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<platform::TempDir>(*platform::TempDir::Make("", "zelk-git-*")); }
  void sh(const std::string& script) {
    // HOME points at the temporary directory and GIT_CONFIG_NOSYSTEM is set, so neither user nor
    // system git configuration affects results; the braces let one redirection silence every
    // command of the script.
    std::string cmd = "cd '" + dir_->Path() + "' && export GIT_CONFIG_NOSYSTEM=1 HOME='" + dir_->Path() + "' && { " +
                      script + "; } >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }
  void repository(const std::string& branch) {
    // The local identity settings let the commit succeed, and the committed package.json leaves a
    // tree whose porcelain status is empty, so it counts as clean.
    sh("git init -q -b " + branch +
       " . && git config user.email t@example.invalid && git config user.name t && "
       "echo '{}' > package.json && git add . && git commit -q -m init");
  }
  Result<GitState> check() { return CommandGitChecker().Check(Context(), dir_->Path()); }
  std::unique_ptr<platform::TempDir> dir_;
};

TEST_F(GitTest, CleanTreeOnMain) {
  repository("main");
  auto state = check();
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_TRUE(state->Clean);
  EXPECT_EQ(state->Branch, "main");
}

TEST_F(GitTest, UntrackedAndModifiedFilesMakeTheTreeDirty) {
  repository("main");
  sh("echo x > new.txt");
  EXPECT_FALSE(check()->Clean);
  sh("rm new.txt && echo '{\"a\":1}' > package.json");
  EXPECT_FALSE(check()->Clean);
}

TEST_F(GitTest, ReportsAnotherBranch) {
  repository("feature");
  EXPECT_EQ(check()->Branch, "feature");
}

TEST_F(GitTest, DetachedHeadIsAnError) {
  repository("main");
  sh("git checkout -q --detach HEAD");
  auto state = check();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().Message(),
            "git repository is on a detached HEAD: git symbolic-ref --quiet --short HEAD failed");
}

TEST_F(GitTest, ADirectoryOutsideAnyRepositoryFails) {
  // Without git init, git status fails first, and its error comes back unwrapped, with no detached
  // HEAD prefix.
  auto state = check();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().Message(), "git status --porcelain --untracked-files=normal failed");
}

}  // namespace
}  // namespace zelk::publish
