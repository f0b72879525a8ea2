/*
 * Tests for progressLine and progressWanted. Most build a line with no drawer thread, a clock the
 * test moves by hand and a fixed width, then call draw() or render() and compare exactly what
 * reached a StringWriter. They cover the first-draw delay, redrawing only on change, stepping
 * aside for other writes, pause and stop, naming a stalled request, fitting the width without
 * splitting characters, byte formatting, and when the line is shown at all. The last test uses a
 * real pseudo-terminal.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace zelk::cli {
namespace {

using namespace std::chrono_literals;

// A status line on a string, drawn by hand against a clock the test moves.
struct lineUnderTest {
  // The clock starts at the epoch; since the lambda below captures this, now and terminal are
  // declared before line so they exist when line is built.
  progressClock::time_point now{};
  StringWriter terminal;
  progressLine line;

  // Timings are set explicitly so the expected outputs below do not depend on the defaults.
  lineUnderTest(size_t columns = 80)
      : line(terminal, progressSettings{.now = [this] { return now; },
                                        .columns = [columns] { return columns; },
                                        .firstDraw = 300ms,
                                        .interval = 100ms,
                                        .stall = 10s,
                                        .drawer = false}) {}

  // What the terminal received since the last call.
  std::string written() {
    // Only the bytes since the previous call are returned, so each check sees just the effect of
    // the calls before it.
    std::string all = terminal.str();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

 private:
  size_t seen_ = 0;
};

TEST(ProgressLine, DrawsChangesOnlyAndStepsAsideForOtherWrites) {
  {
    lineUnderTest waiting;
    waiting.now += 1s;
    waiting.line.draw();
    // No stage has begun, so render gives "" and nothing is written even after 1s.
    EXPECT_EQ(waiting.written(), "") << "nothing to show before the first stage";
  }
  lineUnderTest t;
  t.line.Begin(install::Stage::Resolving, 0);
  // Two counted requests on a stage begun with 0 steps make the total 2.
  uint64_t a = t.line.requestStarted("http://127.0.0.1:1/a", true);
  t.line.requestStarted("http://127.0.0.1:1/b", true);
  t.now += 200ms;
  t.line.draw();
  // 200ms is under the 300ms first-draw delay.
  EXPECT_EQ(t.written(), "") << "a quick install shows nothing";
  t.now += 200ms;
  t.line.draw();
  // At 400ms the delay has passed.
  EXPECT_EQ(t.written(), "\rresolving 0/2\x1b[K");
  t.line.draw();
  EXPECT_EQ(t.written(), "") << "an unchanged line is not drawn again";
  // 3 * 1024 * 1024 / 2 is 1572864 bytes, shown as "1.5 MiB"; the counted end raises done to 1.
  t.line.requestEnded(a, 3 * 1024 * 1024 / 2, true);
  t.line.draw();
  EXPECT_EQ(t.written(), "\rresolving 1/2, 1.5 MiB\x1b[K");

  // Another write takes the line away; a line begun and not ended keeps
  // it away until the line ends.
  ASSERT_TRUE(t.line.writer().Write("zelk: warning: ").ok());
  // The shown line is erased first, and the text leaves lineStart_ false.
  EXPECT_EQ(t.written(), "\r\x1b[Kzelk: warning: ");
  t.line.Begin(install::Stage::Fetching, 7);
  t.line.draw();
  // Begin changed the text, but the unfinished line blocks drawing.
  EXPECT_EQ(t.written(), "");
  ASSERT_TRUE(t.line.writer().Write("something\n").ok());
  t.line.draw();
  // The newline ends the line, so drawing resumes; the bytes carry over from the earlier stage.
  EXPECT_EQ(t.written(), "something\n\rfetching 0/7, 1.5 MiB\x1b[K");

  // A script writes to the terminal itself: no line while it runs.
  t.line.pause();
  t.line.Step();
  t.line.draw();
  // pause erases the shown line, and the Step is not drawn while paused.
  EXPECT_EQ(t.written(), "\r\x1b[K");
  t.line.resume();
  t.line.draw();
  EXPECT_EQ(t.written(), "\rfetching 1/7, 1.5 MiB\x1b[K");

  t.line.stop();
  // stop erases the line; with no drawer there is no thread to join.
  EXPECT_EQ(t.written(), "\r\x1b[K");
  t.line.Step();
  t.line.draw();
  ASSERT_TRUE(t.line.writer().Write("report\n").ok());
  // The writer still passes output through after stop, with nothing left to erase.
  EXPECT_EQ(t.written(), "report\n") << "nothing is drawn once stopped";
}

TEST(ProgressLine, NamesTheOldestRequestOnceNothingMovesForTheStallTime) {
  lineUnderTest t;
  t.line.Begin(install::Stage::Fetching, 2);
  // Uncounted requests leave the total at 2.
  uint64_t first = t.line.requestStarted("http://127.0.0.1:1/a/-/a-1.0.0.tgz", false);
  t.now += 5s;
  uint64_t second = t.line.requestStarted("http://127.0.0.1:1/b/-/b-1.0.0.tgz", false);
  // Starting a request does not call moved(), so the last move is still the Begin at time 0.
  EXPECT_EQ(t.line.render(t.now, 200), "fetching 0/2");
  t.now += 4999ms;
  EXPECT_EQ(t.line.render(t.now, 200), "fetching 0/2") << "starting a request is no progress";
  t.now += 1ms;
  // Exactly 10s after the last move the stall applies, and the first request, the oldest open, is
  // named.
  EXPECT_EQ(t.line.render(t.now, 200), "fetching 0/2, waiting for http://127.0.0.1:1/a/-/a-1.0.0.tgz");
  t.line.requestEnded(first, 2048, false);
  // requestEnded calls moved(), which resets the stall clock, and adds 2048 bytes, shown as "2.0
  // KiB".
  EXPECT_EQ(t.line.render(t.now, 200), "fetching 0/2, 2.0 KiB");
  t.now += 10s;
  // After another 10s only the second request is open.
  EXPECT_EQ(t.line.render(t.now, 200), "fetching 0/2, 2.0 KiB, waiting for http://127.0.0.1:1/b/-/b-1.0.0.tgz");
  t.line.requestEnded(second, 0, false);
  // Linking waits on no request.
  t.line.Begin(install::Stage::Linking, 3);
  t.now += 30s;
  // Nothing is open any more, so even a long stall adds no request.
  EXPECT_EQ(t.line.render(t.now, 200), "linking 0/3, 2.0 KiB");
}

TEST(ProgressLine, FitsTheTerminalsWidthLeavingTheLastColumn) {
  // Width 12 leaves 11 cells, and "scripts 0/120" has 13, so the text is cut to "scripts 0/1".
  lineUnderTest t(12);
  t.line.Begin(install::Stage::Scripts, 120);
  t.now += 1s;
  t.line.draw();
  EXPECT_EQ(t.written(), "\rscripts 0/1\x1b[K");
  // Characters are never cut in half.
  t.line.Begin(install::Stage::Resolving, 0);
  // The counted request makes the total 1; the URL ends in multibyte characters, and the 11s wait
  // passes the stall time.
  t.line.requestStarted("http://h/caf\xc3\xa9-\xc3\xa9\xc3\xa9", true);
  t.now += 11s;
  // The full text is 43 characters, which fits the 43 cells a width of 44 leaves.
  EXPECT_EQ(t.line.render(t.now, 44), "resolving 0/1, waiting for http://h/caf\xc3\xa9-\xc3\xa9\xc3\xa9");
  // 42 cells drop the last character whole, never a single byte of it.
  EXPECT_EQ(t.line.render(t.now, 43), "resolving 0/1, waiting for http://h/caf\xc3\xa9-\xc3\xa9");
  // Width 1 still keeps one cell.
  EXPECT_EQ(t.line.render(t.now, 1), "r");
}

TEST(ProgressLine, FormatsByteCounts) {
  // Counts below 1024 show as plain bytes; from 1024 on they show in binary units with one
  // decimal.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
      {50441216, "48.1 MiB"}, {uint64_t(3) << 30, "3.0 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatBytes(bytes), text) << bytes;
}

TEST(ProgressLine, ShowsOnlyOnATerminalOutsideCI) {
  int master = -1, slave = -1;
  // A pseudo-terminal gives a descriptor that isatty accepts.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FDWriter tty(slave);
  StringWriter pipe;
  // /dev/null has a descriptor, but it is not a terminal.
  FDWriter devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  struct Case {
    const Writer& errors;
    std::vector<std::string> environment;
    bool json, shown;
  } cases[] = {
      {tty, {"TERM=xterm", "PATH=/bin"}, false, true},
      {tty, {}, false, true},
      {tty, {"TERM=xterm"}, true, false},
      {tty, {"CI=true"}, false, false},
      {tty, {"CI="}, false, false},
      {tty, {"ZELK_PROGRESS=0"}, false, false},
      {tty, {"ZELK_PROGRESS=1"}, false, true},
      {tty, {"TERM=dumb"}, false, false},
      {pipe, {"TERM=xterm"}, false, false},
      {devNull, {"TERM=xterm"}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressWanted(c.errors, c.environment, c.json), c.shown)
        << ::testing::PrintToString(c.environment) << " json=" << c.json << " fd=" << c.errors.FD();
  }
  ::close(devNull.FD());
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace zelk::cli
