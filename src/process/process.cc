#include "process/process.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// Writes the decimal digits of n after out; returns the end.
char* appendNumber(char* out, long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// The parent of process pid as /proc/<pid>/stat gives it; -1 when unknown.
// Async-signal-safe.
pid_t parentOf(long pid) {
  char path[48] = "/proc/";
  char* end = appendNumber(path + 6, pid);
  const char tail[] = "/stat";
  for (char c : tail) *end++ = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  // "pid (comm) state ppid ...", where comm may hold anything, ")" too.
  ssize_t close = n - 1;
  while (close >= 0 && text[close] != ')') --close;
  if (close < 0 || close + 4 >= n) return -1;
  long parent = 0;
  for (ssize_t i = close + 4; i < n && text[i] >= '0' && text[i] <= '9'; ++i) parent = parent * 10 + (text[i] - '0');
  return static_cast<pid_t>(parent);
}

// Sends SIGKILL to every child of this process; returns how many it found.
// Async-signal-safe.
int killChildren() {
  const pid_t self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length;
      __builtin_memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      at += length;
      long pid = 0;
      const char* c = name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0 || pid == self) continue;
      if (parentOf(pid) == self) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
      }
    }
  }
  ::close(dir);
  return found;
}

// The first process of a confined script, which runs the shell as its only
// child and outlives it: orphans of the script come to it (it is their
// subreaper), and once the shell has ended it kills them all, so that
// nothing the script started survives it. It then ends as the shell did.
// It ignores SIGINT, which the cancellation sends to the whole group, so
// that it can still sweep. Async-signal-safe.
[[noreturn]] void superviseScript(pid_t shell) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(-1, &status, 0);
    if (r == shell) break;
    if (r < 0 && errno != EINTR) ::_exit(127);
  }
  for (;;) {
    killChildren();
    if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) break;
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // Ends by the same signal, without a core file of its own.
  struct rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t all;
  sigemptyset(&all);
  sigaddset(&all, sig);
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// What posix_spawn does for runChild, by hand, so that the child can enter
// its confinement between fork and exec. The child leads a new session
// with no controlling terminal, enters the confinement, closes every
// descriptor but the three streams, and then supervises the script (see
// superviseScript). Everything the children run is async-signal-safe: this
// process may have other threads. A failure is sent back through a pipe
// that exec closes.
confinedStart spawnConfined(const std::string& path, const std::vector<char*>& argv, const std::vector<char*>& envp,
                            const int (&fds)[3], const std::string& dir, const Ruleset& ruleset) {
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
    for (int sig : {SIGTERM, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::setsid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (int s = 0; s < 3; ++s) {
      if (fds[s] == s) {
        ::fcntl(s, F_SETFD, 0);
      } else {
        ::dup2(fds[s], s);
      }
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) failure[1] = errno;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (failure[1] == 0) {
      if (int err = EnterConfinement(ruleset); err != 0) {
        failure[0] = 1;
        failure[1] = err;
      }
    }
    // Nothing of this process reaches the script but its three streams and
    // the report, which exec closes.
    const int keep = report[1];
    if (keep > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
    pid_t shell = failure[1] == 0 ? ::fork() : 0;
    if (shell < 0) failure[1] = errno;
    if (shell == 0 && failure[1] == 0) {
      ::sigaction(SIGINT, &dfl, nullptr);
      ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
      ::execve(path.c_str(), argv.data(), envp.data());
      failure[1] = errno;
    }
    if (failure[1] != 0) {
      (void)!::write(report[1], failure, sizeof failure);
      ::_exit(127);
    }
    ::close(report[1]);
    superviseScript(shell);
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

  // A confined child reads nothing and writes only into pipes: no
  // descriptor of a terminal reaches it.
  if (ruleset != nullptr) in = nullptr;
  detail::childStreams streams;
  ZELK_TRY(streams.Open(in, out, errOut, ruleset != nullptr));
  fileActions actions;
  for (int s = 0; s < 3; ++s) posix_spawn_file_actions_adddup2(actions.get(), streams.ChildFD(s), s);
  // Whatever else this process holds open stays here.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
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
    confinedStart start = spawnConfined(path, argv, envp, fds, directory, *ruleset);
    pid = start.pid;
    if (start.confineErr != 0) {
      streams.CloseChildEnds();
      return platform::NewSyscallError("enter confinement", start.confineErr);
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
