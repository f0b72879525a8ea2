#include "store/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/path.h"

namespace zelk::store {

bool withinPath(std::string_view base, std::string_view target) {
  Result<std::string> rel = platform::Rel(base, target);
  if (!rel.ok()) return false;
  return *rel != ".." && !rel->starts_with("../") && !platform::IsAbs(*rel);
}

Result<dirHandle> openDirectory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::NewPathError("open", path, errno);
  return dirHandle(fd);
}

Result<dirHandle> openBeneath(const std::string& root, std::string_view rel) {
  int fd;
  do {
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::NewPathError("open", root, errno);
  dirHandle current(fd);
  std::string path = root;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    path = platform::Join(path, name);
    if (name.empty() || name == "." || name == "..") return platform::NewPathError("open", path, EINVAL);
    do {
      fd = ::openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return platform::NewPathError("open", path, errno);
    current = dirHandle(fd);
  }
  return current;
}

}  // namespace zelk::store
