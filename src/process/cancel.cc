#include "process/internal/cancel.h"

#include <cerrno>
#include <chrono>
#include <csignal>

namespace zelk::process::detail {
namespace {

// How long an interrupted script may take to finish before its group is
// killed.
constexpr auto kGracePeriod = std::chrono::seconds(2);

}  // namespace

groupStopper::~groupStopper() {
  if (timer_.joinable()) timer_.join();
}

void groupStopper::interrupt() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  if (::kill(-pgid_, SIGINT) != 0) {
    // ESRCH: the group is already gone. Any other failure leaves the child
    // running; the caller still waits for it and reports the cancellation.
    return;
  }
  interruptSent_ = true;
  if (timer_.joinable()) return;
  timer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kGracePeriod, [this] { return finished_; })) ::kill(-pgid_, SIGKILL);
  });
}

void groupStopper::interrupted() {
  std::lock_guard lock(mu_);
  if (!finished_) interruptSent_ = true;
}

void groupStopper::killIfInterrupted() {
  std::lock_guard lock(mu_);
  if (interruptSent_ && !finished_) ::kill(-pgid_, SIGKILL);
}

bool groupStopper::finish() {
  bool sent;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    sent = interruptSent_;
    // Errors are ignored: the group is usually empty by now.
    if (sent) ::kill(-pgid_, SIGKILL);
  }
  cv_.notify_all();
  // timer_ is only assigned while finished_ is false, so it is stable here.
  if (timer_.joinable()) timer_.join();
  return sent;
}

}  // namespace zelk::process::detail
