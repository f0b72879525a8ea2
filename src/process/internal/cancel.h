#pragma once

#include <condition_variable>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace zelk::process::detail {

// Stops the process group of one running child when the command is
// cancelled. The cancellation callback, the kill timer and the waiting
// caller meet here; every signal is sent under the lock and only before
// finish, so none can reach a process group id that was freed and reused
// after the caller reaped the child.
class groupStopper {
 public:
  explicit groupStopper(pid_t pgid) : pgid_(pgid) {}
  ~groupStopper();
  groupStopper(const groupStopper&) = delete;
  groupStopper& operator=(const groupStopper&) = delete;

  // The cancellation action: SIGINT to the group and, the first time, a
  // timer that sends SIGKILL to it two seconds later. Does nothing once the
  // group is gone or finish has run.
  void interrupt();
  // The group was interrupted by other means (Ctrl-C at the terminal):
  // what is left of it is killed as after a cancellation.
  void interrupted();
  // Called when the child has exited: kills what is left of an interrupted
  // group at once instead of waiting for the timer.
  void killIfInterrupted();
  // Ends the cancellation handling: stops the timer, kills the rest of an
  // interrupted group, and reports whether an interrupt was sent.
  bool finish();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  pid_t pgid_;
  bool interruptSent_ = false;
  bool finished_ = false;
  std::thread timer_;
};

}  // namespace zelk::process::detail
