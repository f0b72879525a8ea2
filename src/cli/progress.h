#pragma once

// The status line of a long install on a terminal: one line on standard
// error that rewrites itself with the stage, its counts and the bytes
// downloaded, and, once nothing has moved for a while, the request waited
// on. Counters are updated from any thread; one thread draws, at most once
// per interval, and every other write to the terminal goes through
// writer(), which takes the line away first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"
#include "install/progress.h"

namespace zelk::cli {

using progressClock = std::chrono::steady_clock;

struct progressSettings {
  std::function<progressClock::time_point()> now = [] { return progressClock::now(); };
  // The terminal's width in columns; unset asks the terminal behind the
  // writer, and takes 80 when it cannot tell.
  std::function<size_t()> columns;
  std::chrono::milliseconds firstDraw{300};  // quick installs show nothing
  std::chrono::milliseconds interval{100};
  std::chrono::milliseconds stall{10000};  // then the request waited on is named
  bool drawer = true;                      // a thread draws; without one, draw() does
};

class progressLine final : public install::Progress {
 public:
  progressLine(Writer& terminal, progressSettings settings = {});
  ~progressLine() override;
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;

  void Begin(install::Stage stage, size_t steps) override;
  void Step() override;

  // A registry request under way, shown by url (already free of secrets);
  // a counted one is a step of the stage, known only as it starts.
  uint64_t requestStarted(std::string url, bool counted);
  void requestEnded(uint64_t request, size_t bytes, bool counted);

  // While something else writes straight to the terminal (a script), the
  // line is taken away and not drawn.
  void pause();
  void resume();
  // Takes the line away for good; later writes pass straight through.
  void stop();

  // Writes to the terminal that take the line away first; the descriptor
  // stays the terminal's, so that child processes write to it directly.
  Writer& writer() { return writer_; }

  // Draws the line when it is due and has changed.
  void draw();
  // The line's text at now for a terminal of columns columns.
  std::string render(progressClock::time_point now, size_t columns) const;

 private:
  class clearingWriter final : public Writer {
   public:
    explicit clearingWriter(progressLine& line) : line_(line) {}
    Status Write(std::string_view bytes) override;
    int FD() const override { return line_.terminal_.FD(); }

   private:
    progressLine& line_;
  };
  void moved();
  void eraseLocked();
  void drawLocked();
  size_t columns() const;

  Writer& terminal_;
  progressSettings settings_;
  clearingWriter writer_{*this};
  const progressClock::time_point start_;

  std::atomic<uint8_t> stage_{UINT8_MAX};  // none yet
  std::atomic<uint64_t> done_{0}, total_{0}, bytes_{0};
  std::atomic<int64_t> lastMove_;  // progressClock ticks

  mutable std::mutex requestsMutex_;
  std::map<uint64_t, std::string> requests_;  // the URLs under way, oldest first
  uint64_t nextRequest_ = 0;

  // Guards the terminal and the state of the drawing.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string shown_;      // the text on the terminal now; empty when none
  bool lineStart_ = true;  // the last write ended a line
  int paused_ = 0;
  bool stopped_ = false;
  std::thread drawer_;
};

// Whether an install shows its status line: standard error is a terminal
// that can rewrite a line, CI is not set, ZELK_PROGRESS is not 0 and the
// report is not JSON.
bool progressWanted(const Writer& errors, const std::vector<std::string>& environment, bool json);

}  // namespace zelk::cli
