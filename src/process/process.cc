#include "process/process.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include "platform/errors.h"
#include "platform/fs.h"
#include "process/internal/cancel.h"
#include "process/internal/streams.h"
#include "process/internal/terminal.h"

namespace zelk::process {
namespace {

// The spawn settings that make the child independent of this process's
// signal handling: the program blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT
// in every thread (a watcher thread waits for them) and ignores SIGPIPE,
// and a child would inherit both. It also leads a process group of its own.
class spawnAttributes {
 public:
  spawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t reset;
    sigemptyset(&reset);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&reset, sig);
    posix_spawnattr_setsigdefault(&attr_, &reset);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~spawnAttributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class fileActions {
 public:
  fileActions() { posix_spawn_file_actions_init(&actions_); }
  ~fileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> cArray(const std::vector<std::string>& texts, const std::string* first) {
  std::vector<char*> out;
  out.reserve(texts.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits until the child has exited without reaping it: while it is a
// zombie its process id, and so its process group id, cannot be reused.
// With the terminal handed over, a stop of the child (Ctrl-Z) is answered
// as a shell answers it, and the wait goes on.
Result<siginfo_t> waitExited(pid_t pid, detail::terminalHandover& terminal) {
  const int flags = WEXITED | WNOWAIT | (terminal.Active() ? WSTOPPED : 0);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return platform::NewSyscallError("wait", errno);
    }
    if (info.si_code != CLD_STOPPED) return info;
    // Consumes the stop report, which the next wait would see again.
    siginfo_t stopped{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &stopped, WSTOPPED | WNOHANG) == 0 && stopped.si_pid == pid) {
      terminal.Suspend();
    }
  }
}

Result<int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return platform::NewSyscallError("wait", errno);
  }
}

struct confinedStart {
  pid_t pid = -1;
  int execErr = 0;     // the start failed with this errno; the child is reaped
  int confineErr = 0;  // the rules could not be enforced; the child is reaped
};

// What posix_spawn does for runChild, by hand, so that the child can
// enforce the ruleset between fork and exec. Everything the child runs is
// async-signal-safe: this process may have other threads. A failure is
// sent back through a pipe that exec closes.
confinedStart spawnConfined(const std::string& path, const std::vector<char*>& argv, const std::vector<char*>& envp,
                            const int (&fds)[3], const std::string& dir, bool takeTerminal, int ruleset) {
  confinedStart out;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.execErr = errno;
    return out;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    out.execErr = errno;
    ::close(report[0]);
    ::close(report[1]);
    return out;
  }
  if (pid == 0) {
    int failure[2] = {0, 0};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    ::setpgid(0, 0);
    for (int s = 0; s < 3; ++s) {
      if (fds[s] == s) {
        ::fcntl(s, F_SETFD, 0);
      } else {
        ::dup2(fds[s], s);
      }
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) failure[1] = errno;
    if (failure[1] == 0 && takeTerminal) {
      sigset_t ttou;
      sigemptyset(&ttou);
      sigaddset(&ttou, SIGTTOU);
      ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
      ::tcsetpgrp(STDIN_FILENO, ::getpid());
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (failure[1] == 0) {
      if (int err = EnforceRuleset(ruleset); err != 0) {
        failure[0] = 1;
        failure[1] = err;
      }
    }
    if (failure[1] == 0) {
      ::execve(path.c_str(), argv.data(), envp.data());
      failure[1] = errno;
    }
    (void)!::write(report[1], failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  int failure[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  out.pid = pid;
  if (n == static_cast<ssize_t>(sizeof failure)) {
    (void)reap(pid);
    (failure[0] == 1 ? out.confineErr : out.execErr) = failure[1];
  }
  return out;
}

// Starts the child and waits for it; RunCommand puts a cancellation
// before whatever this reports.
Status runChild(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                std::string_view dir, const std::vector<std::string>& env, Reader* in, Writer* out,
                Writer* errOut, const Ruleset* ruleset) {
  const std::string path(program);
  const std::string directory(dir);
  // Spawning reports a bad directory with the same errno as a missing
  // program; checking first lets the message name the directory.
  if (!directory.empty()) {
    auto info = platform::Stat(directory);
    if (!info.ok()) {
      auto* pe = As<platform::PathError>(info.error());
      return MakeError<platform::PathError>("chdir", directory, pe ? pe->Err : info.error());
    }
    if (!info->IsDir()) return platform::NewPathError("chdir", directory, ENOTDIR);
  }

  detail::childStreams streams;
  ZELK_TRY(streams.Open(in, out, errOut));
  fileActions actions;
  for (int s = 0; s < 3; ++s) posix_spawn_file_actions_adddup2(actions.get(), streams.ChildFD(s), s);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), directory.c_str());
  detail::terminalHandover terminal(in != nullptr ? in->FD() : -1);
  // The child takes the terminal itself, before it runs anything, so no
  // read of the script can come first and stop it.
  if (terminal.Active()) posix_spawn_file_actions_addtcsetpgrp_np(actions.get(), STDIN_FILENO);
  spawnAttributes attributes;
  std::vector<char*> argv = cArray(args, &path);
  std::vector<char*> envp = cArray(env, nullptr);
  pid_t pid = -1;
  int rc = 0;
  if (ruleset == nullptr) {
    rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  } else {
    int fds[3] = {streams.ChildFD(0), streams.ChildFD(1), streams.ChildFD(2)};
    confinedStart start = spawnConfined(path, argv, envp, fds, directory, terminal.Active(), ruleset->FD());
    pid = start.pid;
    if (start.confineErr != 0) {
      streams.CloseChildEnds();
      return platform::NewSyscallError("landlock_restrict_self", start.confineErr);
    }
    rc = start.execErr;
  }
  streams.CloseChildEnds();
  if (rc != 0) return platform::NewPathError("fork/exec", path, rc);
  terminal.Started(pid);

  auto stopper = std::make_shared<detail::groupStopper>(pid);
  streams.Start();
  // Registered only now that the group exists: a context that ended in the
  // meantime interrupts the fresh child at once.
  uint64_t watch = ctx.OnDone([stopper] { stopper->interrupt(); });
  Result<siginfo_t> exited = waitExited(pid, terminal);
  // Ctrl-C reached the group that held the terminal: the user interrupted
  // the command, which ends like a cancellation.
  const bool interruptedAtTerminal =
      terminal.Held() && exited.ok() && exited->si_code == CLD_KILLED && exited->si_status == SIGINT;
  terminal.TakeBack();
  if (interruptedAtTerminal) stopper->interrupted();
  Status waited = Ok();
  if (!exited.ok()) waited = exited.error();
  // Whatever of an interrupted group outlived the child goes now, which
  // also closes the pipes it may hold.
  stopper->killIfInterrupted();
  Status copied = streams.Finish();
  ctx.Unregister(watch);
  stopper->finish();
  int status = 0;
  if (waited.ok()) {
    auto reaped = reap(pid);
    if (reaped.ok()) {
      status = *reaped;
    } else {
      waited = std::move(reaped).error();
    }
  }

  if (!waited.ok()) return waited;
  if (interruptedAtTerminal) return Canceled();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return MakeError<ExitError>(code, NewError(WaitStatusText(status)));
  }
  return copied;
}

}  // namespace

Status RunCommand(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                  std::string_view dir, const std::vector<std::string>& env, Reader* in, Writer* out,
                  Writer* errOut, const Ruleset* ruleset) {
  if (ctx.Done()) return ctx.Err();
  Status st = runChild(ctx, program, args, dir, env, in, out, errOut, ruleset);
  // An interrupt wins over every other outcome, a failed start included:
  // the user asked to stop, and the shell must say so.
  if (ctx.Done()) return ctx.Err();
  return st;
}

}  // namespace zelk::process
