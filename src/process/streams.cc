#include "process/internal/streams.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/errors.h"

namespace zelk::process::detail {
namespace {

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves fd to a number of 3 or above, close-on-exec; fd is -1 on failure.
Status raise(int& fd) {
  if (fd >= 3) return Ok();
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  closeFD(fd);
  if (moved < 0) return platform::NewSyscallError("fcntl", e);
  fd = moved;
  return Ok();
}

Result<int> duplicate(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return platform::NewSyscallError("fcntl", errno);
  return d;
}

Result<int> openNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return platform::NewPathError("open", "/dev/null", errno);
  ZELK_TRY(raise(fd));
  return fd;
}

Status makePipe(int& readEnd, int& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return platform::NewSyscallError("pipe2", errno);
  readEnd = p[0];
  writeEnd = p[1];
  return Ok();
}

// Writes all of data to the non-blocking fd unless stop becomes readable
// first. Returns false when the copy should end without error (stopped, or
// the child closed its end).
Result<bool> writeAll(int fd, int stop, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      // The child is gone. The signal raised for this thread was blocked;
      // take it back so it is never delivered.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      struct timespec now = {0, 0};
      ::sigtimedwait(&pipe, nullptr, &now);
      return false;
    }
    if (errno != EAGAIN) return platform::NewSyscallError("write", errno);
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return platform::NewSyscallError("poll", errno);
    if (fds[1].revents != 0) return false;
  }
  return true;
}

}  // namespace

childStreams::~childStreams() {
  // Normally Finish has joined everything; this covers early ways out.
  if (stopInput_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopInput_, &one, sizeof(one));
  }
  for (std::thread& t : threads_) t.join();
  for (int& fd : child_) closeFD(fd);
  for (int& fd : parent_) closeFD(fd);
  closeFD(stopInput_);
}

Status childStreams::Open(Reader* in, Writer* out, Writer* err, bool pipesOnly) {
  in_ = in;
  writers_ = {nullptr, out, err};
  if (in == nullptr) {
    child_[0] = ZELK_TRY(openNull(O_RDONLY));
  } else if (in->FD() >= 0) {
    child_[0] = ZELK_TRY(duplicate(in->FD()));
  } else {
    ZELK_TRY(makePipe(child_[0], parent_[0]));
    ZELK_TRY(raise(child_[0]));
    // Our end never blocks, so feeding stops as soon as the child is gone.
    ::fcntl(parent_[0], F_SETFL, O_NONBLOCK);
    stopInput_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopInput_ < 0) return platform::NewSyscallError("eventfd", errno);
  }
  for (int s : {1, 2}) {
    Writer* w = writers_[s];
    if (w == nullptr) {
      child_[s] = ZELK_TRY(openNull(O_WRONLY));
    } else if (w->FD() >= 0 && !pipesOnly) {
      child_[s] = ZELK_TRY(duplicate(w->FD()));
    } else if (s == 2 && w == writers_[1]) {
      // One writer for both streams: one pipe keeps their order.
      child_[2] = ZELK_TRY(duplicate(child_[1]));
    } else {
      ZELK_TRY(makePipe(parent_[s], child_[s]));
      ZELK_TRY(raise(child_[s]));
    }
  }
  return Ok();
}

void childStreams::CloseChildEnds() {
  for (int& fd : child_) closeFD(fd);
}

void childStreams::Start() {
  if (parent_[0] >= 0) {
    threads_.emplace_back([this] {
      // A child that exits without reading all its input must not end this
      // process with SIGPIPE, whatever the process does with the signal.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      char buf[32768];
      for (;;) {
        auto n = in_->Read(buf, sizeof(buf));
        if (!n.ok()) {
          errors_[0] = n.error();
          break;
        }
        if (*n == 0) break;
        auto more = writeAll(parent_[0], stopInput_, buf, *n);
        if (!more.ok()) errors_[0] = more.error();
        if (!more.ok() || !*more) break;
      }
      // End of input for the child.
      closeFD(parent_[0]);
    });
  }
  for (int s : {1, 2}) {
    if (parent_[s] < 0) continue;
    threads_.emplace_back([this, s] {
      char buf[32768];
      for (;;) {
        ssize_t n = ::read(parent_[s], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          errors_[s] = platform::NewSyscallError("read", errno);
          break;
        }
        if (n == 0) break;
        // After a failed write the pipe is still drained, so the child
        // never blocks on a full pipe.
        if (errors_[s].ok()) {
          Status st = writers_[s]->Write(std::string_view(buf, static_cast<size_t>(n)));
          if (!st.ok()) errors_[s] = st.error();
        }
      }
    });
  }
}

Status childStreams::Finish() {
  if (stopInput_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopInput_, &one, sizeof(one));
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (const Error& e : errors_) {
    if (!e.ok()) return e;
  }
  return Ok();
}

}  // namespace zelk::process::detail
