// Kill tests of the node_modules transaction: the protocol driver runs an
// install over three importers whose trees hold user files, and strace
// kills it with SIGKILL at one system call of the run (every rename, every
// removal, a sample of directory creations), so that the program itself
// carries no test hook. After every kill, recovery must leave each
// importer with its complete old tree or its complete new tree, the same
// for all importers, user files intact, and no backup or journal; the next
// install must then succeed and leave no staging base behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/walk.h"
#include "store/test_support.h"

namespace zelk::install {
namespace {

const std::vector<std::string> kImporters = {".", "packages/a", "packages/b"};
using tree = std::map<std::string, std::string>;

struct outcome {
  bool signaled = false;
  int code = -1;
};

// Runs argv with its output in log (appended) and waits for it.
outcome runProgram(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (argv[0] == "strace") {
      // The leak checker cannot run in a traced process.
      const char* asan = std::getenv("ASAN_OPTIONS");
      std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
      ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome o;
  o.signaled = WIFSIGNALED(status);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

tree snapshot(const std::string& root) { return store::testing::listTree(root); }

// One traced system call of a run: its name and its first path argument.
struct call {
  std::string name;
  std::string path;
};

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("strace -V >/dev/null 2>&1"), 0) << "strace is needed by the kill tests";
    dir_.emplace(*platform::TempDir::Make("", "zelk-kill-test-*"));
    log = dir_->Path() + "/log";
    pristine = dir_->Path() + "/pristine";
    for (const std::string& importer : kImporters) {
      std::string d = platform::Join(pristine, importer);
      ASSERT_TRUE(platform::MkdirAll(d, 0755).ok());
      ASSERT_TRUE(platform::WriteFile(d + "/package.json", "{\"name\": \"" + importer + "\"}\n", 0644).ok());
    }
    ASSERT_EQ(driver(pristine, {"install", "1"}).code, 0);
    for (const std::string& importer : kImporters) {
      std::string nm = platform::Join({pristine, importer, "node_modules"});
      ASSERT_TRUE(platform::WriteFile(nm + "/README.txt", "user notes of " + importer, 0644).ok());
      ASSERT_TRUE(platform::MkdirAll(nm + "/.cache/tool", 0755).ok());
      ASSERT_TRUE(platform::WriteFile(nm + "/.cache/tool/data", "user data", 0600).ok());
      ASSERT_TRUE(platform::Symlink("README.txt", nm + "/notes").ok());
    }
    for (const std::string& importer : kImporters) {
      oldTrees.push_back(snapshot(platform::Join({pristine, importer, "node_modules"})));
    }
    std::string work = fresh();
    ASSERT_EQ(driver(work, {"install", "2"}).code, 0);
    for (const std::string& importer : kImporters) {
      newTrees.push_back(snapshot(platform::Join({work, importer, "node_modules"})));
    }
    ASSERT_NE(oldTrees, newTrees);
  }

  outcome driver(const std::string& root, std::vector<std::string> args, std::vector<std::string> strace = {}) {
    std::vector<std::string> argv = std::move(strace);
    argv.push_back(ZELK_PROTOCOL_DRIVER);
    argv.push_back(root);
    for (std::string& a : args) argv.push_back(std::move(a));
    return runProgram(argv, log);
  }

  // A copy of the project with the old trees installed.
  std::string fresh() {
    std::string work = dir_->Path() + "/work";
    EXPECT_TRUE(platform::RemoveAll(work).ok());
    std::string command = "cp -a '" + pristine + "' '" + work + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return work;
  }

  // The file-system calls of one run of the driver, in order.
  std::vector<call> trace(const std::vector<std::string>& args) {
    std::string work = fresh();
    std::string out = dir_->Path() + "/trace";
    driver(work, args, {"strace", "-qq", "-o", out, "-e", "trace=" + kTraced});
    std::vector<call> calls;
    std::string text = *platform::ReadFile(out);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      size_t paren = line.find('(');
      if (paren == std::string::npos) continue;
      call c{line.substr(0, paren), ""};
      size_t q = line.find('"', paren);
      if (q != std::string::npos) c.path = line.substr(q + 1, line.find('"', q + 1) - q - 1);
      calls.push_back(std::move(c));
    }
    return calls;
  }

  // Which version every importer holds: 1 or 2, or 0 for a mix or a tree
  // that is neither.
  int version(const std::string& work) {
    std::vector<tree> now;
    for (const std::string& importer : kImporters) {
      now.push_back(snapshot(platform::Join({work, importer, "node_modules"})));
      // The importer's own files are never touched.
      Result<std::string> manifest = platform::ReadFile(platform::Join({work, importer, "package.json"}));
      EXPECT_TRUE(manifest.ok() && *manifest == "{\"name\": \"" + importer + "\"}\n") << importer;
    }
    if (now == oldTrees) return 1;
    if (now == newTrees) return 2;
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] != oldTrees[i] && now[i] != newTrees[i]) ADD_FAILURE() << kImporters[i] << " holds a broken tree";
    }
    return 0;
  }

  void expectNoLeftovers(const std::string& work, bool basesToo) {
    for (const std::string& importer : kImporters) {
      Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(platform::Join(work, importer));
      ASSERT_TRUE(entries.ok()) << entries.error().Message();
      for (const platform::DirEntry& e : *entries) {
        EXPECT_NE(e.Name, "node_modules.zelk-backup") << importer;
        if (basesToo) {
          EXPECT_FALSE(e.Name.starts_with(".zelk-install-")) << importer << "/" << e.Name;
        }
      }
    }
    Result<std::vector<platform::DirEntry>> top = platform::ReadDir(work);
    ASSERT_TRUE(top.ok());
    for (const platform::DirEntry& e : *top) {
      EXPECT_FALSE(e.Name.starts_with(".zelk-journal-") || e.Name == ".zelk-install.journal" ||
                   e.Name == ".zelk-install.lock")
          << e.Name;
    }
  }

  // Kills an install of version 2 at the n-th call of name, recovers, and
  // checks the project; returns the version found after recovery.
  int killAt(const std::string& mode, const call& at, int n) {
    std::string work = fresh();
    std::string rule = "inject=" + at.name + ":signal=SIGKILL:when=" + std::to_string(n);
    outcome killed = driver(work, {mode, "2"}, {"strace", "-qq", "-o", "/dev/null", "-e", rule});
    EXPECT_NE(killed.code, 0) << rule << " did not stop the driver";
    EXPECT_EQ(driver(work, {"recover"}).code, 0) << rule;
    int found = version(work);
    expectNoLeftovers(work, false);
    EXPECT_EQ(driver(work, {"install", "2"}).code, 0) << rule;
    EXPECT_EQ(version(work), 2) << rule;
    expectNoLeftovers(work, true);
    return found;
  }

  // The calls worth a kill: every rename, and the first, middle and last
  // call of every removal (recursive or not);
  // directory creation only as the first of each staging base.
  static std::vector<size_t> killPoints(const std::vector<call>& calls) {
    std::vector<size_t> points;
    auto removal = [&](size_t i) {
      return calls[i].name == "unlink" || calls[i].name == "unlinkat" || calls[i].name == "rmdir";
    };
    for (size_t i = 0; i < calls.size();) {
      if (calls[i].name.starts_with("rename")) {
        points.push_back(i++);
      } else if (removal(i)) {
        // A removal by path starts a new recursive removal (or is a lone one).
        size_t end = i + 1;
        while (end < calls.size() && removal(end) && calls[end].name != "unlink") ++end;
        for (size_t p : {i, i + (end - i) / 2, end - 1}) {
          if (points.empty() || points.back() != p) points.push_back(p);
        }
        i = end;
      } else {
        if (calls[i].path.find(".zelk-install-") != std::string::npos && !calls[i].path.ends_with("node_modules") &&
            calls[i].path.find("/node_modules") == std::string::npos) {
          points.push_back(i);
        }
        ++i;
      }
    }
    return points;
  }

  // Kills the run of mode at each kill point and prints the matrix.
  // With swapOnly, the points before the journal (the staging, the same in
  // every mode) are left out.
  void killEverywhere(const std::string& mode, int expectAfterCommit, bool swapOnly) {
    std::vector<call> calls = trace({mode, "2"});
    ASSERT_FALSE(calls.empty());
    std::vector<int> ordinal;
    std::map<std::string, int> seen;
    for (const call& c : calls) ordinal.push_back(++seen[c.name]);
    bool journaled = false, committing = false;
    std::vector<size_t> points = killPoints(calls);
    size_t next = 0;
    int killed = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const call& c = calls[i];
      bool rename = c.name.starts_with("rename");
      if (next < points.size() && points[next] == i) {
        ++next;
        if (swapOnly && !journaled && !(rename && c.path.find(".zelk-journal-") != std::string::npos)) continue;
        int n = ordinal[i];
        int found = killAt(mode, c, n);
        ++killed;
        std::printf("kill %-7s before %-8s #%-3d %-62s -> %s\n", mode.c_str(), c.name.c_str(), n,
                    c.path.substr(c.path.size() > 62 ? c.path.size() - 62 : 0).c_str(),
                    found == 1 ? "old trees" : found == 2 ? "new trees" : "MIXED");
        EXPECT_NE(found, 0) << c.name << " #" << n << " " << c.path;
        // Before the journal first appears nothing live has changed.
        if (!journaled) {
          EXPECT_EQ(found, 1) << c.name << " #" << n << " " << c.path;
        }
        if (committing) {
          EXPECT_EQ(found, expectAfterCommit) << c.name << " #" << n << " " << c.path;
        }
      }
      if (rename && c.path.find(".zelk-journal-") != std::string::npos) {
        if (journaled) committing = true;
        journaled = true;
      }
    }
    std::printf("%d kill points for %s\n", killed, mode.c_str());
  }

  static inline const std::string kTraced = "rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat";
  std::optional<platform::TempDir> dir_;
  std::string log, pristine;
  std::vector<tree> oldTrees, newTrees;
};

TEST_F(KillTest, AnInstallKilledAnywhereLeavesOldOrNewTrees) { killEverywhere("install", 2, false); }

// The swap of the last importer fails, so every importer is rolled back;
// killed anywhere during that, recovery still finds the old trees.
TEST_F(KillTest, ARollbackKilledAnywhereLeavesOldTrees) { killEverywhere("fail", 1, true); }

// Removal fails everywhere once the swap has begun: the old trees are back
// all the same, because nothing is deleted before they are restored.
TEST_F(KillTest, ARollbackWhoseRemovalsFailLosesNothing) {
  std::vector<call> calls = trace({"fail", "2"});
  std::map<std::string, int> seen;
  std::map<std::string, int> firstAfterJournal;
  bool journaled = false;
  for (const call& c : calls) {
    int n = ++seen[c.name];
    if (journaled && !firstAfterJournal.count(c.name)) firstAfterJournal[c.name] = n;
    if (c.name.starts_with("rename") && c.path.find(".zelk-journal-") != std::string::npos) journaled = true;
  }
  std::vector<std::string> strace = {"strace", "-qq", "-o", "/dev/null"};
  for (const char* name : {"unlink", "unlinkat", "rmdir"}) {
    int from = firstAfterJournal.count(name) ? firstAfterJournal[name] : seen[name] + 1;
    strace.push_back("-e");
    strace.push_back(std::string("inject=") + name + ":error=EACCES:when=" + std::to_string(from) + "+");
  }
  std::string work = fresh();
  outcome failed = driver(work, {"fail", "2"}, strace);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(version(work), 1);
  EXPECT_EQ(driver(work, {"recover"}).code, 0);
  EXPECT_EQ(version(work), 1);
  expectNoLeftovers(work, false);
  EXPECT_EQ(driver(work, {"install", "2"}).code, 0);
  EXPECT_EQ(version(work), 2);
  expectNoLeftovers(work, true);
}

}  // namespace
}  // namespace zelk::install
