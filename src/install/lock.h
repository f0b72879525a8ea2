#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace zelk::install {

// The lock file at the project root; it exists while an install runs.
inline constexpr std::string_view kLockName = ".zelk-install.lock";

// An exclusive lock on one project, held from recovery to the end of an
// install so that two installs never stage or swap the same trees.
class projectLock {
 public:
  // Takes the lock of root, waiting while another process holds it; the
  // first wait is announced once on waiting (when given). A cancelled ctx
  // ends the wait with its error.
  static Result<projectLock> Acquire(const Context& ctx, const std::string& root, Writer* waiting);

  projectLock(projectLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  projectLock& operator=(projectLock&&) = delete;
  ~projectLock();

 private:
  projectLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace zelk::install
