#include "platform/tree.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelk::platform {

Status CopyFileData(int in, int out, std::string_view path) {
  bool inKernel = true;
  for (;;) {
    ssize_t n;
    if (inKernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EPERM || errno == EBADF)) {
        // Not between these files: copy what is left through a buffer.
        inKernel = false;
        continue;
      }
    } else {
      char buffer[131072];
      n = ::read(in, buffer, sizeof(buffer));
      if (n > 0) {
        std::string_view chunk(buffer, static_cast<size_t>(n));
        while (!chunk.empty()) {
          ssize_t w = ::write(out, chunk.data(), chunk.size());
          if (w < 0) {
            if (errno == EINTR) continue;
            return NewPathError("write", path, errno);
          }
          chunk.remove_prefix(static_cast<size_t>(w));
        }
        continue;
      }
    }
    if (n == 0) return Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError(inKernel ? "copy_file_range" : "read", path, errno);
    }
  }
}

namespace {

// Opens the directory name of parentFd for emptying it, never through a
// link; one its owner cannot read, write or search is opened up first.
int openForRemoval(int parentFd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EACCES) {
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        ::fchmodat(parentFd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
      fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      errno = EACCES;
    }
  }
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  return fd;
}

Status removeEntry(int parentFd, const DirEntry& entry, const std::string& path);

// Empties the open directory fd; every entry is tried, the first failure
// is returned.
Status emptyDirectory(int fd, const std::string& path) {
  std::vector<DirEntry> entries = ZELK_TRY(ReadDirAt(fd, path));
  Status first;
  for (const DirEntry& entry : entries) {
    Status st = removeEntry(fd, entry, path + "/" + entry.Name);
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

Status removeEntry(int parentFd, const DirEntry& entry, const std::string& path) {
  if (!entry.IsDir()) {
    if (::unlinkat(parentFd, entry.Name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
    // An unknown type may still be a directory.
    if (errno != EISDIR && !(entry.Type == FileType::Other && errno == EPERM)) {
      return NewPathError("unlinkat", path, errno);
    }
  }
  int fd = openForRemoval(parentFd, entry.Name);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    if (errno == ENOTDIR || errno == ELOOP) {
      // No directory after all (replaced meanwhile): unlink it.
      if (::unlinkat(parentFd, entry.Name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
      return NewPathError("unlinkat", path, errno);
    }
    return NewPathError("openfdat", path, errno);
  }
  Status emptied = emptyDirectory(fd, path);
  ::close(fd);
  if (!emptied.ok()) return emptied;
  if (::unlinkat(parentFd, entry.Name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
  return NewPathError("unlinkat", path, errno);
}

}  // namespace

Status RemoveTree(std::string_view path, int workers) {
  if (path.empty()) return Ok();
  std::string p(path);
  std::string base = Base(p);
  if (base == "." || base == ".." || base == "/") return NewPathError("RemoveAll", path, EINVAL);
  std::string parent = Dir(p);
  int parentFd = OpenDirFd(parent);
  if (parentFd < 0) {
    if (errno == ENOENT) return Ok();
    return NewPathError("open", parent, errno);
  }
  struct stat st;
  if (::fstatat(parentFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    ::close(parentFd);
    if (e == ENOENT) return Ok();
    return NewPathError("lstat", p, e);
  }
  DirEntry top{base, S_ISDIR(st.st_mode) ? FileType::Directory : FileType::Other};
  if (workers <= 1 || !top.IsDir()) {
    Status st2 = removeEntry(parentFd, top, p);
    ::close(parentFd);
    return st2;
  }
  int fd = openForRemoval(parentFd, base);
  if (fd < 0) {
    Status st2 = removeEntry(parentFd, top, p);  // reports the failure as the plain walk does
    ::close(parentFd);
    return st2;
  }
  Status first;
  Result<std::vector<DirEntry>> entries = ReadDirAt(fd, p);
  if (!entries.ok()) {
    first = std::move(entries).error();
  } else {
    // Thread k takes every workers-th entry from the k-th on: the calls of
    // each thread are the same from run to run.
    size_t count = std::min(entries->size(), static_cast<size_t>(workers));
    std::mutex mu;
    size_t failedAt = entries->size();  // the failure of the first entry in order wins
    auto work = [&](size_t k) {
      for (size_t i = k; i < entries->size(); i += count) {
        const DirEntry& entry = (*entries)[i];
        Status removed = removeEntry(fd, entry, p + "/" + entry.Name);
        if (!removed.ok()) {
          std::lock_guard lock(mu);
          if (i < failedAt) {
            failedAt = i;
            first = removed;
          }
        }
      }
    };
    std::vector<std::thread> threads;
    for (size_t k = 1; k < count; ++k) threads.emplace_back(work, k);
    work(0);
    for (std::thread& t : threads) t.join();
  }
  ::close(fd);
  if (first.ok() && ::unlinkat(parentFd, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    first = NewPathError("unlinkat", p, errno);
  }
  ::close(parentFd);
  return first;
}

}  // namespace zelk::platform
