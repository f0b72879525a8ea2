/*
 * Implements the install status line. The counters (stage, done, total, bytes and the time of the
 * last move) are atomics written from any thread without the drawing lock. The requests under way
 * have their own mutex, and mutex_ guards everything the terminal sees. drawLocked renders the
 * text and writes it only when it changed. clearingWriter erases the line before other output and
 * records whether that output ended a line, and the line comes back only at the start of a line.
 * stop erases for good and joins the drawer; the destructor calls it.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "base/text.h"

namespace zelk::cli {
namespace {

// Carriage return, then clear to the end of the line.
constexpr std::string_view kErase = "\r\x1b[K";

// Values outside the enum, including the initial UINT8_MAX, give "", which render takes as nothing
// to show.
std::string_view stageName(uint8_t stage) {
  switch (static_cast<install::Stage>(stage)) {
    case install::Stage::Resolving:
      return "resolving";
    case install::Stage::Fetching:
      return "fetching";
    case install::Stage::Linking:
      return "linking";
    case install::Stage::Scripts:
      return "scripts";
  }
  return "";
}

// The longest start of text that takes at most columns cells, cut between
// characters, never inside one.
std::string_view fitted(std::string_view text, size_t columns) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and take no cell, so the cut lands
  // before the lead byte of the first character that does not fit. Each character counts as one
  // cell whatever its displayed width. Example: "ab" followed by a two-byte character, at 2
  // columns, gives "ab".
  size_t cells = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continues a character
    if (cells == columns) return text.substr(0, i);
    ++cells;
  }
  return text;
}

// The last definition wins, and found is set even for an empty value, so "CI=" counts as set.
std::string environmentValue(const std::vector<std::string>& environment, std::string_view name, bool& found) {
  found = false;
  std::string value;
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      found = true;
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

}  // namespace

bool progressWanted(const Writer& errors, const std::vector<std::string>& environment, bool json) {
  // A negative descriptor or one that isatty does not report as a terminal means no line.
  if (json || errors.FD() < 0 || ::isatty(errors.FD()) != 1) return false;
  bool found = false;
  (void)environmentValue(environment, "CI", found);
  if (found) return false;
  // Only the exact value "0" turns the line off.
  if (environmentValue(environment, "ZELK_PROGRESS", found) == "0") return false;
  // A terminal that cannot erase a line would keep every state of it.
  return environmentValue(environment, "TERM", found) != "dumb";
}

// lastMove_ starts at start_, so the stall time runs from construction until the first move. The
// drawer thread exists only when settings_.drawer is set.
progressLine::progressLine(Writer& terminal, progressSettings settings)
    : terminal_(terminal), settings_(std::move(settings)), start_(settings_.now()),
      lastMove_(start_.time_since_epoch().count()) {
  if (settings_.drawer) {
    drawer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopped_) {
        // wait_for releases mutex_ while it sleeps and returns after interval or when stop
        // notifies.
        wake_.wait_for(lock, settings_.interval);
        // stopped_ is checked again after waking, so nothing is drawn after stop.
        if (!stopped_) drawLocked();
      }
    });
  }
}

progressLine::~progressLine() { stop(); }

void progressLine::moved() { lastMove_.store(settings_.now().time_since_epoch().count(), std::memory_order_relaxed); }

void progressLine::Begin(install::Stage stage, size_t steps) {
  stage_.store(static_cast<uint8_t>(stage), std::memory_order_relaxed);
  // Begin resets done and total but not bytes, so the byte count adds up across stages.
  done_.store(0, std::memory_order_relaxed);
  total_.store(steps, std::memory_order_relaxed);
  moved();
}

void progressLine::Step() {
  done_.fetch_add(1, std::memory_order_relaxed);
  moved();
}

uint64_t progressLine::requestStarted(std::string url, bool counted) {
  // A counted request raises total as it starts; a stage begun with 0 steps shows 0/2 after two
  // such requests.
  if (counted) total_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(requestsMutex_);
  // Ids only grow, so the map's first entry is the oldest request still open.
  uint64_t id = nextRequest_++;
  requests_.emplace(id, std::move(url));
  return id;
}

void progressLine::requestEnded(uint64_t id, size_t bytes, bool counted) {
  {
    std::lock_guard lock(requestsMutex_);
    requests_.erase(id);
  }
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (counted) done_.fetch_add(1, std::memory_order_relaxed);
  moved();
}

void progressLine::pause() {
  std::lock_guard lock(mutex_);
  // Pauses nest: each pause needs its own resume, and resume never goes below zero.
  ++paused_;
  eraseLocked();
}

void progressLine::resume() {
  std::lock_guard lock(mutex_);
  if (paused_ > 0) --paused_;
}

void progressLine::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second stop returns here once the drawer is joined or never existed. stopped_ is set under
    // mutex_ before the notify so the drawer sees it.
    if (stopped_ && !drawer_.joinable()) return;
    stopped_ = true;
    eraseLocked();
  }
  wake_.notify_all();
  // The join happens outside the lock because the drawer needs mutex_ to leave its loop.
  if (drawer_.joinable()) drawer_.join();
}

void progressLine::draw() {
  std::lock_guard lock(mutex_);
  drawLocked();
}

void progressLine::eraseLocked() {
  if (shown_.empty()) return;
  (void)terminal_.Write(kErase);
  shown_.clear();
}

void progressLine::drawLocked() {
  // lineStart_ false means another write left a partial line, which a carriage return would
  // overwrite.
  if (stopped_ || paused_ > 0 || !lineStart_) return;
  const progressClock::time_point now = settings_.now();
  // Nothing appears until firstDraw has passed since construction, so quick installs print
  // nothing.
  if (now - start_ < settings_.firstDraw) return;
  std::string text = render(now, columns());
  // Empty text means no stage yet; identical text is not written again.
  if (text == shown_ || text.empty()) return;
  (void)terminal_.Write("\r" + text + "\x1b[K");
  shown_ = std::move(text);
}

size_t progressLine::columns() const {
  if (settings_.columns) return settings_.columns();
  winsize size{};
  // TIOCGWINSZ asks the terminal for its size; a failed call or a width of 0 falls back to 80.
  if (terminal_.FD() >= 0 && ::ioctl(terminal_.FD(), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string progressLine::render(progressClock::time_point now, size_t columns) const {
  std::string text(stageName(stage_.load(std::memory_order_relaxed)));
  if (text.empty()) return text;  // no stage begun: waiting for the project's lock, say, which is told otherwise
  const uint64_t total = total_.load(std::memory_order_relaxed);
  // With a total of 0 the counts are left out, as in plain "resolving".
  if (total > 0) text += " " + std::to_string(done_.load(std::memory_order_relaxed)) + "/" + std::to_string(total);
  if (uint64_t bytes = bytes_.load(std::memory_order_relaxed); bytes > 0) text += ", " + FormatBytes(bytes);
  const progressClock::time_point lastMove{progressClock::duration(lastMove_.load(std::memory_order_relaxed))};
  // The oldest open request is named only when nothing has moved for the stall time.
  if (now - lastMove >= settings_.stall) {
    std::lock_guard lock(requestsMutex_);
    if (!requests_.empty()) text += ", waiting for " + requests_.begin()->second;
  }
  // The last column stays free: a line that fills it wraps on some
  // terminals, and a carriage return then no longer reaches its start.
  return std::string(fitted(text, columns > 1 ? columns - 1 : 1));
}

Status progressLine::clearingWriter::Write(std::string_view bytes) {
  // An empty write neither erases the line nor changes lineStart_.
  if (bytes.empty()) return Ok();
  std::lock_guard lock(line_.mutex_);
  line_.eraseLocked();
  line_.lineStart_ = bytes.back() == '\n';
  return line_.terminal_.Write(bytes);
}

}  // namespace zelk::cli
