#include "process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <future>
#include <sys/wait.h>
#include <thread>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

Status Sh(const Context& ctx, const std::string& script, const std::string& dir = "", Writer* out = nullptr,
          Writer* err = nullptr, Reader* in = nullptr) {
  return RunCommand(ctx, "/bin/sh", {"-c", script}, dir, kEnv, in, out, err);
}

// The processes of group pgid that are still running (zombies, already
// dead but not yet reaped by whoever adopted them, do not count).
int LiveInGroup(pid_t pgid) {
  int live = 0;
  auto entries = platform::ReadDir("/proc");
  if (!entries.ok()) return -1;
  for (const platform::DirEntry& e : *entries) {
    if (e.Name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = platform::ReadFile("/proc/" + e.Name + "/stat");
    if (!stat.ok()) continue;  // exited meanwhile
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// SIGKILL has been sent when RunCommand returns; the processes take a
// moment to die. Generous, so a slow machine does not fail the test.
bool GroupEnds(pid_t pgid) {
  for (int i = 0; i < 500; ++i) {
    if (LiveInGroup(pgid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::Make("", "zelk-process-test-*");
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
  }
  std::string P(std::string_view rel) const { return platform::Join(tmp_->Path(), rel); }

  // Waits for a file the child writes once it is ready; returns its text.
  std::string AwaitFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      auto text = platform::ReadFile(path);
      if (text.ok() && !text->empty() && text->back() == '\n') return *text;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the child never wrote " << path;
    return "";
  }

  std::optional<platform::TempDir> tmp_;
};

TEST_F(ProcessTest, FailuresCarryTheExitStatus) {
  struct Case {
    const char* script;
    int code;
    const char* message;
  } cases[] = {
      {"exit 7", 7, "exit status 7"},
      {"exit 255", 255, "exit status 255"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"kill -TERM $$", -1, "signal: terminated"},
  };
  Context ctx;
  for (const Case& c : cases) {
    Status st = Sh(ctx, c.script);
    ASSERT_FALSE(st.ok()) << c.script;
    auto* exit = As<ExitError>(st.error());
    ASSERT_NE(exit, nullptr) << c.script;
    EXPECT_EQ(exit->Code, c.code) << c.script;
    EXPECT_EQ(st.error().Message(), c.message);
    // A wrapping layer keeps the status visible to the shell's exit code.
    Error wrapped = Errorf("package a: script %q failed: %w", "build", st.error());
    ASSERT_NE(As<exitCoder>(wrapped), nullptr);
    EXPECT_EQ(As<exitCoder>(wrapped)->ExitCode(), c.code);
  }
  EXPECT_TRUE(Sh(ctx, "exit 0").ok());
}

TEST(WaitStatusTextTest, Table) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {0, "exit status 0"},
      {3 << 8, "exit status 3"},
      {SIGINT, "signal: interrupt"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGXCPU, "signal: CPU time limit exceeded"},
      {60, "signal: signal 60"},
  };
  for (const Case& c : cases) EXPECT_EQ(WaitStatusText(c.status), c.want) << c.status;
}

TEST_F(ProcessTest, StartFailuresAreReturnedUnchanged) {
  Context ctx;
  Status missing = RunCommand(ctx, P("no-such-program"), {}, "", kEnv, nullptr, nullptr, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(As<ExitError>(missing.error()), nullptr);
  EXPECT_EQ(missing.error().Message(), "fork/exec " + P("no-such-program") + ": no such file or directory");
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  Status badDir = Sh(ctx, "true", P("no-such-dir"));
  ASSERT_FALSE(badDir.ok());
  EXPECT_EQ(badDir.error().Message(), "chdir " + P("no-such-dir") + ": no such file or directory");

  ASSERT_TRUE(platform::WriteFile(P("file"), "", 0644).ok());
  Status notDir = Sh(ctx, "true", P("file"));
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().Message(), "chdir " + P("file") + ": not a directory");
}

TEST_F(ProcessTest, EnvironmentAndDirectoryAreExactlyAsGiven) {
  Context ctx;
  StringWriter out;
  std::vector<std::string> env = {"A=1", "EMPTY=", "SPACED=two words"};
  ASSERT_TRUE(RunCommand(ctx, "/usr/bin/env", {}, "", env, nullptr, &out, nullptr).ok());
  EXPECT_EQ(out.str(), "A=1\nEMPTY=\nSPACED=two words\n");

  StringWriter none;
  ASSERT_TRUE(RunCommand(ctx, "/usr/bin/env", {}, "", {}, nullptr, &none, nullptr).ok());
  EXPECT_EQ(none.str(), "");

  StringWriter pwd;
  ASSERT_TRUE(Sh(ctx, "pwd -P", tmp_->Path(), &pwd).ok());
  EXPECT_EQ(pwd.str(), *platform::EvalSymlinks(tmp_->Path()) + "\n");
}

TEST_F(ProcessTest, StreamsWithAndWithoutDescriptors) {
  Context ctx;
  // Separate writers get their own stream; one writer for both keeps order.
  StringWriter out, err;
  ASSERT_TRUE(Sh(ctx, "echo one; echo two >&2; echo three", "", &out, &err).ok());
  EXPECT_EQ(out.str(), "one\nthree\n");
  EXPECT_EQ(err.str(), "two\n");
  StringWriter both;
  ASSERT_TRUE(Sh(ctx, "echo one; echo two >&2; echo three", "", &both, &both).ok());
  EXPECT_EQ(both.str(), "one\ntwo\nthree\n");

  // Input larger than a pipe buffer flows through while output is drained.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "line " + std::to_string(i) + "\n";
  StringReader in(big);
  StringWriter echoed;
  ASSERT_TRUE(Sh(ctx, "cat", "", &echoed, nullptr, &in).ok());
  EXPECT_EQ(echoed.str(), big);

  // A child that does not read its input still ends.
  StringReader unread(big);
  ASSERT_TRUE(Sh(ctx, "true", "", nullptr, nullptr, &unread).ok());

  // A writer with a descriptor is handed to the child directly; absent
  // streams are the null device.
  {
    auto file = platform::OpenFile(P("out.txt"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(Sh(ctx, "echo to-file; read x; echo \"[$x]\" >&2", "", &*file, &*file).ok());
  }
  EXPECT_EQ(*platform::ReadFile(P("out.txt")), "to-file\n[]\n");
}

// A writer that refuses everything.
class brokenWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return NewError("disk full"); }
};

TEST_F(ProcessTest, WriterFailureIsReportedAfterASuccessfulChild) {
  Context ctx;
  brokenWriter broken;
  Status st = Sh(ctx, "echo a; echo b", "", &broken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "disk full");
  Status failed = Sh(ctx, "echo a; exit 4", "", &broken);
  ASSERT_NE(As<ExitError>(failed.error()), nullptr);
}

TEST_F(ProcessTest, ChildStartsWithCleanSignalState) {
  // The program blocks SIGINT and SIGTERM in every thread and ignores
  // SIGPIPE; none of that may reach a child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  Context ctx;
  StringWriter out;
  Status st = Sh(ctx, "sed -n 's/^SigBlk:\t//p; s/^SigIgn:\t//p' /proc/self/status", "", &out);
  std::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  std::istringstream masks(out.str());
  std::string blocked, ignored;
  masks >> blocked >> ignored;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << out.str();
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (bit(SIGINT) | bit(SIGTERM) | bit(SIGPIPE)), 0u) << out.str();
}

TEST_F(ProcessTest, AlreadyCancelledStartsNothing) {
  Context ctx;
  ctx.Cancel();
  Status st = Sh(ctx, "touch " + P("ran"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), Canceled()));
  EXPECT_TRUE(platform::IsNotExist(platform::Lstat(P("ran")).error()));
}

// A standard input that cancels the command while the child is being set
// up, and hands over the given descriptor.
class cancellingReader final : public Reader {
 public:
  cancellingReader(Context ctx, int fd) : ctx_(std::move(ctx)), fd_(fd) {}
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  int FD() const override {
    ctx_.Cancel();
    return fd_;
  }

 private:
  Context ctx_;
  int fd_;
};

TEST_F(ProcessTest, CancellationDuringStartWinsOverTheStartFailure) {
  struct Case {
    const char* name;
    std::string program;
    int stdinFD;
  } cases[] = {
      {"missing program", P("no-such-program"), -1},
      {"unusable stream", "/bin/true", 1000000},
  };
  for (const Case& c : cases) {
    Context ctx;
    cancellingReader in(ctx, c.stdinFD);
    Status st = RunCommand(ctx, c.program, {}, "", kEnv, &in, nullptr, nullptr);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(Is(st.error(), Canceled())) << c.name << ": " << st.error().Message();
  }
}

TEST_F(ProcessTest, CancellationStopsTheWholeGroup) {
  // The script leaves on SIGINT with status 0, while its background child
  // (which a non-interactive shell starts with SIGINT ignored) would keep
  // running and holding the output pipe.
  Context ctx;
  StringWriter out;
  std::string script = "trap 'exit 0' INT; sleep 60 & echo $$ $! > " + P("pids.tmp") + "; mv " + P("pids.tmp") +
                       " " + P("pids") + "; wait";
  auto run = std::async(std::launch::async, [&] { return Sh(ctx, script, "", &out); });
  std::istringstream pids(AwaitFile(P("pids")));
  pid_t group = 0, grandchild = 0;
  pids >> group >> grandchild;
  ASSERT_GT(group, 0);
  ASSERT_GE(LiveInGroup(group), 2);  // the script and its background child
  ctx.Cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  Status st = run.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), Canceled()));
  EXPECT_TRUE(GroupEnds(group));
}

TEST_F(ProcessTest, ChildIgnoringInterruptIsKilledAfterTheGracePeriod) {
  Context ctx;
  std::string script = "trap '' INT; echo $$ > " + P("pid.tmp") + "; mv " + P("pid.tmp") + " " + P("pid") +
                       "; sleep 60; exit 0";
  auto run = std::async(std::launch::async, [&] { return Sh(ctx, script); });
  pid_t group = std::stoi(AwaitFile(P("pid")));
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // it did not end by the interrupt
  Status st = run.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), Canceled()));
  EXPECT_EQ(As<ExitError>(st.error()), nullptr);
  EXPECT_TRUE(GroupEnds(group));
}

}  // namespace
}  // namespace zelk::process
