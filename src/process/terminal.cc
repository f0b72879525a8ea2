#include "process/internal/terminal.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace zelk::process::detail {
namespace {

// Moves the terminal to group. A process outside the foreground group
// that changes it would get SIGTTOU and stop, unless the signal is blocked
// in the calling thread: it is, for the duration of the call.
void setForeground(int fd, pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  // A failure leaves the terminal where it is; there is nothing better to
  // do with it than to go on.
  (void)::tcsetpgrp(fd, group);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

terminalHandover::terminalHandover(int fd) {
  if (fd < 0 || ::isatty(fd) != 1) return;
  // Only the foreground job may hand the terminal on; in the background
  // (zelk run dev &) the script stays in the background too.
  if (::tcgetpgrp(fd) != ::getpgrp()) return;
  fd_ = fd;
}

terminalHandover::~terminalHandover() {
  if (fd_ < 0) return;
  if (pgid_ >= 0) {
    TakeBack();
  } else if (::tcgetpgrp(fd_) != ::getpgrp()) {
    // The spawn failed after the child had taken the terminal; nobody else
    // can have had it since.
    setForeground(fd_, ::getpgrp());
  }
}

void terminalHandover::Started(pid_t pgid) {
  pgid_ = pgid;
  held_ = fd_ >= 0;
}

void terminalHandover::TakeBack() {
  if (!held_) return;
  held_ = false;
  if (::tcgetpgrp(fd_) == pgid_) setForeground(fd_, ::getpgrp());
}

void terminalHandover::Suspend() {
  if (fd_ < 0 || pgid_ < 0) return;
  TakeBack();
  // Stops the whole process, every thread; returns once continued.
  ::kill(::getpid(), SIGTSTP);
  if (::tcgetpgrp(fd_) == ::getpgrp()) {
    setForeground(fd_, pgid_);
    held_ = true;
  }
  ::kill(-pgid_, SIGCONT);
}

}  // namespace zelk::process::detail
