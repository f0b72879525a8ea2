/*
 * A move-assigned Descriptor closes the one it held before taking over; destruction closes too.
 */
#include "platform/descriptor.h"

#include <unistd.h>

namespace zelk::platform {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelk::platform
