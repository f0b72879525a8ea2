/*
 * Writers and readers over file descriptors and in-memory strings. The string writer guards its
 * buffer with a mutex, while the string reader keeps an unguarded offset.
 */
#include "base/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zelk {

Status FDWriter::Write(std::string_view bytes) {
  // write may accept fewer bytes than asked, so the loop drops what was written and retries; an
  // interrupted call (EINTR) is retried too.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: %s", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> FDReader::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    // A result of 0 is end of input and is passed on unchanged.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Errorf("read: %s", std::strerror(errno));
  }
}

Status StringWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_.append(bytes);
  return Ok();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<size_t> StringReader::Read(char* buffer, size_t size) {
  // offset_ never passes data_.size(), so the subtraction cannot wrap, and every read after the
  // end returns 0.
  size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace zelk
