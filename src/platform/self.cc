/*
 * Answers questions about the running process: its environment from the global environ array, its
 * program path from /proc/self/exe, and where a command name resolves in a PATH-style list.
 */
#include "platform/self.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"

extern char** environ;

namespace zelk::platform {

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> Executable() {
  // readlink adds no terminating NUL and does not report truncation, so the buffer is sized to
  // PATH_MAX and then cut to the n bytes returned.
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return NewPathError("readlink", "/proc/self/exe", errno);
  buffer.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(buffer).ends_with(kDeleted)) {
    std::string path = buffer.substr(0, buffer.size() - kDeleted.size());
    // A failed Stat is returned as the error; success means a file sits at the old name again.
    ZELK_TRY(Stat(path));
    return path;
  }
  return buffer;
}

Result<std::string> LookPath(std::string_view name, std::string_view path) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty element, from "::" or from a leading or trailing ":", stands for the working
    // directory.
    std::string candidate = Join(dir.empty() ? "." : dir, name);
    auto info = Stat(candidate);
    // Only a regular file that this process may execute counts; anything else moves the search on
    // to the next directory.
    if (info.ok() && info->IsRegular() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return NewPathError("exec", std::string(name), ENOENT);
}

}  // namespace zelk::platform
