#include "store/clone.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/tree.h"
#include "store/paths.h"

namespace zelk::store {
namespace {

// How files reach one file system from another, learnt by the first file
// and kept for the process: each failure that shows a way cannot work
// there moves every later file on to the next way.
enum class way { clone, link, copy };

std::mutex waysMutex;
std::map<std::pair<dev_t, dev_t>, way>& learntWays() {
  static std::map<std::pair<dev_t, dev_t>, way> ways;
  return ways;
}

way learntWay(dev_t from, dev_t to) {
  std::lock_guard lock(waysMutex);
  auto found = learntWays().find({from, to});
  return found == learntWays().end() ? way::clone : found->second;
}

void learn(dev_t from, dev_t to, way w) {
  std::lock_guard lock(waysMutex);
  way& known = learntWays().try_emplace({from, to}, way::clone).first->second;
  if (w > known) known = w;
}

// Errors that say FICLONE cannot work between these two files at all.
bool cloneUnsupported(int e) { return e == EOPNOTSUPP || e == ENOTTY || e == EINVAL || e == EXDEV || e == ENOSYS; }

struct filler {
  filler(const storeIndex& index, fillMode mode, dev_t fromDev, dev_t toDev)
      : index(index), mode(mode), fromDev(fromDev), toDev(toDev) {}

  const storeIndex& index;
  fillMode mode;
  dev_t fromDev, toDev;
  size_t matched = 0;  // source files found in index
  bool changed = false;
  // The destination file made for every source file with more than one
  // name, by (device, inode): the directory and name to link further
  // names to, when the destination is not the source file itself.
  struct firstName {
    std::string dir;
    std::string name;
  };
  std::map<std::pair<dev_t, ino_t>, firstName> made;

  // Creates to/name with the mode of st, open for writing.
  Result<dirHandle> create(int toDir, const std::string& name, const struct stat& st, const std::string& to) {
    int out;
    do {
      out = ::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    } while (out < 0 && errno == EINTR);
    if (out < 0) return platform::NewPathError("open", platform::Join(to, name), errno);
    return dirHandle(out);
  }

  Status makeFile(int fromDir, int toDir, const std::string& name, const struct stat& st, const std::string& from,
                  const std::string& to) {
    way w = learntWay(fromDev, toDev);
    if (mode == fillMode::copy && w == way::link) w = way::copy;
    if (w == way::link) {
      if (::linkat(fromDir, name.c_str(), toDir, name.c_str(), 0) == 0) return Ok();
      int e = errno;
      // Another file system, or one without hard links: copies from now
      // on. Too many names for this one file: a copy of it alone.
      if (e == EXDEV || e == EPERM || e == EOPNOTSUPP) learn(fromDev, toDev, way::copy);
      if (e != EXDEV && e != EPERM && e != EOPNOTSUPP && e != EMLINK) {
        return platform::NewLinkError("link", platform::Join(from, name), platform::Join(to, name), errno);
      }
      w = way::copy;
    }
    if (st.st_nlink > 1) {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      if (auto found = made.find(key); found != made.end()) {
        std::string first = platform::Join(found->second.dir, found->second.name);
        if (::linkat(AT_FDCWD, first.c_str(), toDir, name.c_str(), 0) != 0) {
          return platform::NewLinkError("link", first, platform::Join(to, name), errno);
        }
        return Ok();
      }
      made[key] = {to, name};
    }
    int in = ::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return platform::NewPathError("open", platform::Join(from, name), errno);
    dirHandle input(in);
    dirHandle output = ZELK_TRY(create(toDir, name, st, to));
    if (w == way::clone) {
      if (::ioctl(output.Get(), FICLONE, in) == 0) return Ok();
      int e = errno;
      if (!cloneUnsupported(e)) return platform::NewLinkError("clone", platform::Join(from, name), platform::Join(to, name), e);
      learn(fromDev, toDev, way::link);
      if (mode == fillMode::share) {
        // This file too is better linked than copied.
        made.erase(std::make_pair(st.st_dev, st.st_ino));
        output = dirHandle();
        if (::unlinkat(toDir, name.c_str(), 0) != 0) return platform::NewPathError("remove", platform::Join(to, name), errno);
        return makeFile(fromDir, toDir, name, st, from, to);
      }
    }
    return platform::CopyFileData(in, output.Get(), platform::Join(from, name));
  }

  // Fills the open directory toDir from the open directory fromDir, whose
  // path relative to the package is rel.
  Status fillDir(int fromDir, int toDir, const std::string& from, const std::string& to, const std::string& rel) {
    int dupFd = ::fcntl(fromDir, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return platform::NewPathError("dup", from, errno);
    DIR* dir = ::fdopendir(dupFd);
    if (dir == nullptr) {
      int e = errno;
      ::close(dupFd);
      return platform::NewPathError("fdopendir", from, e);
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int e = errno;
    ::closedir(dir);
    if (e != 0) return platform::NewPathError("readdirent", from, e);

    for (const std::string& name : names) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return platform::NewPathError("lstat", platform::Join(from, name), errno);
      }
      if (S_ISREG(st.st_mode)) {
        auto record = index.find(path);
        storedFile now = recordOf(st);
        if (record == index.end() || record->second != now) {
          changed = true;
          return Ok();
        }
        ++matched;
        ZELK_TRY(makeFile(fromDir, toDir, name, st, from, to));
      } else if (S_ISLNK(st.st_mode)) {
        std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(fromDir, name.c_str(), text.data(), text.size());
        if (n < 0) return platform::NewPathError("readlink", platform::Join(from, name), errno);
        text.resize(static_cast<size_t>(n));
        if (::symlinkat(text.c_str(), toDir, name.c_str()) != 0) {
          return platform::NewLinkError("symlink", text, platform::Join(to, name), errno);
        }
      } else if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(toDir, name.c_str(), st.st_mode & 0777) != 0) {
          return platform::NewPathError("mkdir", platform::Join(to, name), errno);
        }
        int sub = ::openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return platform::NewPathError("open", platform::Join(from, name), errno);
        dirHandle subFrom(sub);
        int subTo = ::openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (subTo < 0) return platform::NewPathError("open", platform::Join(to, name), errno);
        dirHandle subDest(subTo);
        ZELK_TRY(fillDir(sub, subTo, platform::Join(from, name), platform::Join(to, name), path));
      } else {
        return Errorf("unsupported unpacked package entry %s", platform::Join(from, name));
      }
      if (changed) return Ok();
    }
    return Ok();
  }
};

}  // namespace

storedFile recordOf(const struct stat& st) {
  return {st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<uint64_t>(st.st_ino),
          static_cast<uint32_t>(st.st_mode & 07777)};
}

Result<bool> fillPackage(const std::string& source, const std::string& destination, const storeIndex& index,
                         fillMode mode) {
  dirHandle from = ZELK_TRY(openDirectory(source));
  dirHandle to = ZELK_TRY(openDirectory(destination));
  struct stat fromSt, toSt;
  if (::fstat(from.Get(), &fromSt) != 0) return platform::NewPathError("stat", source, errno);
  if (::fstat(to.Get(), &toSt) != 0) return platform::NewPathError("stat", destination, errno);
  filler f(index, mode, fromSt.st_dev, toSt.st_dev);
  ZELK_TRY(f.fillDir(from.Get(), to.Get(), source, destination, ""));
  // A recorded file that is gone is a change too.
  return !f.changed && f.matched == index.size();
}

}  // namespace zelk::store
