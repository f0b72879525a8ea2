#include "platform/self.h"

#include <cerrno>
#include <climits>
#include <string_view>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/fs.h"

extern char** environ;

namespace zelk::platform {

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> Executable() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return NewPathError("readlink", "/proc/self/exe", errno);
  buffer.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(buffer).ends_with(kDeleted)) {
    std::string path = buffer.substr(0, buffer.size() - kDeleted.size());
    ZELK_TRY(Stat(path));
    return path;
  }
  return buffer;
}

}  // namespace zelk::platform
