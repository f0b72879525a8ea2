/*
 * Builds the texts that describe how a child ended. WaitStatusText decodes a wait status with the
 * POSIX macros and names signals through signalName. ExitError carries the exit code together with
 * that text as its wrapped error.
 */
#include <csignal>
#include <sys/wait.h>

#include "process/process.h"

namespace zelk::process {
namespace {

// Lower-case names of the signals that end processes, as users read them
// in "signal: ..." messages.
std::string signalName(int sig) {
  // Only signals this platform defines are listed, SIGSTKFLT and SIGPWR just where present; any
  // other number falls to the default, so 40 becomes "signal 40".
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

// err is given to ErrorNode as its only child and also kept in Err, which Message reads.
ExitError::ExitError(int code, Error err) : ErrorNode({err}), Code(code), Err(std::move(err)) {}

std::string WaitStatusText(int status) {
  std::string text;
  if (WIFEXITED(status)) {
    text = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + signalName(WTERMSIG(status));
  } else if (WIFSTOPPED(status)) {
    text = "stop signal: " + signalName(WSTOPSIG(status));
  } else if (WIFCONTINUED(status)) {
    text = "continued";
  }
  // Only a signal end can carry a core dump, so SIGSEGV with a dump reads "signal: segmentation
  // fault (core dumped)"; a status that matches no branch above yields an empty text.
  if (WIFSIGNALED(status) && WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

}  // namespace zelk::process
