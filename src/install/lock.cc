#include "install/lock.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace zelk::install {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Whether fd still is the file at path: a holder removes the file before
// letting go, so a lock taken on a removed file is worthless.
bool stillLinked(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<projectLock> projectLock::Acquire(const Context& ctx, const std::string& root, Writer* waiting) {
  std::string path = platform::Join(root, kLockName);
  bool announced = false;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Errorf("lock project: %w", platform::NewPathError("open", path, errno));
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        int e = errno;
        ::close(fd);
        return Errorf("lock project: %w", platform::NewPathError("flock", path, e));
      }
      if (!announced && waiting != nullptr) {
        (void)Fprintf(*waiting, "waiting for another zelk install in %s to finish\n", root);
      }
      announced = true;
      if (ctx.WaitFor(kPollInterval)) {
        ::close(fd);
        return ctx.Err();
      }
    }
    if (stillLinked(fd, path)) return projectLock(fd, std::move(path));
    ::close(fd);
  }
}

projectLock::~projectLock() {
  if (fd_ < 0) return;
  // Removed while still held: a waiter that then gets the lock on the old
  // file sees that it is gone and opens the path afresh.
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace zelk::install
