#pragma once

#include <sys/types.h>

namespace zelk::process::detail {

// The terminal a child runs in, handed over the way a job-control shell
// hands it to a foreground job. Active only when the child's standard input
// is a terminal whose foreground process group is this process's own: the
// child's group then becomes the foreground group, so the script can read
// keystrokes and change the terminal's modes, and Ctrl-C and Ctrl-Z reach
// it instead of this process. Otherwise every operation does nothing.
class terminalHandover {
 public:
  // fd: the descriptor the child gets as standard input, or -1.
  explicit terminalHandover(int fd);
  // Takes the terminal back if the child's group still holds it, or, when
  // the child never started, if its would-be group took it before failing.
  ~terminalHandover();
  terminalHandover(const terminalHandover&) = delete;
  terminalHandover& operator=(const terminalHandover&) = delete;

  bool Active() const { return fd_ >= 0; }
  // Whether the child's group was last given the terminal.
  bool Held() const { return held_; }
  // Records the child's group, which took the terminal before it ran (the
  // spawn does that in the child, so no keystroke is read in between).
  void Started(pid_t pgid);
  // Gives the terminal back to this process, but only when the child's
  // group holds it: a terminal the shell has taken meanwhile stays there.
  // Call it before the child is reaped, while its group id cannot be reused.
  void TakeBack();
  // The child's group was stopped (Ctrl-Z): takes the terminal back, stops
  // this process so that the shell sees the job stopped, and once it is
  // continued hands the terminal to the child's group again (when this
  // process is in the foreground, as after "fg") and continues the group.
  void Suspend();

 private:
  int fd_ = -1;
  pid_t pgid_ = -1;
  bool held_ = false;  // the child's group was given the terminal
};

}  // namespace zelk::process::detail
