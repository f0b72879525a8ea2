#pragma once

#include <array>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace zelk::process::detail {

// The three standard streams of one child. A stream with a descriptor is
// handed over as a duplicate; one without (a string buffer) is served
// through a pipe by a copying thread; an absent one is the null device.
class childStreams {
 public:
  childStreams() = default;
  ~childStreams();
  childStreams(const childStreams&) = delete;
  childStreams& operator=(const childStreams&) = delete;

  // With pipesOnly, output streams with a descriptor are served through
  // pipes too: the child never holds this process's own (a terminal).
  Status Open(Reader* in, Writer* out, Writer* err, bool pipesOnly = false);
  // The descriptor the child gets as stream 0, 1 or 2; always 3 or above
  // and close-on-exec, so the child's dup2 calls cannot clobber each other.
  int ChildFD(int stream) const { return child_[stream]; }
  // Closes the child's ends once the child holds them (or failed to start).
  void CloseChildEnds();
  // Starts the copying threads for the pipes.
  void Start();
  // Stops feeding standard input (the child has exited), waits until every
  // output pipe reaches its end, and returns the first copy failure.
  Status Finish();

 private:
  Reader* in_ = nullptr;
  std::array<Writer*, 3> writers_{};
  std::array<int, 3> child_{-1, -1, -1};
  std::array<int, 3> parent_{-1, -1, -1};
  int stopInput_ = -1;
  std::vector<std::thread> threads_;
  std::array<Error, 3> errors_;
};

}  // namespace zelk::process::detail
