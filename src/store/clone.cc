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
#include "platform/digest.h"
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

// The times and inode of a file as lstat describes them, as its record
// keeps them.
void takeTimes(storedEntry& record, const struct stat& st) {
  record.mtimeSec = st.st_mtim.tv_sec;
  record.mtimeNsec = st.st_mtim.tv_nsec;
  record.ctimeSec = st.st_ctim.tv_sec;
  record.ctimeNsec = st.st_ctim.tv_nsec;
  record.ino = static_cast<uint64_t>(st.st_ino);
}

Result<std::string> fileDigest(int dirFd, const std::string& name, const std::string& path) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::NewPathError("open", path, errno);
  dirHandle file(fd);
  std::optional<std::string> digest = platform::SHA256Read(fd);
  if (!digest) return platform::NewPathError("read", path, errno);
  return Sprintf("%x", *digest);
}

struct filler {
  filler(storeIndex& index, fillMode mode, dev_t fromDev, dev_t toDev)
      : index(index), mode(mode), fromDev(fromDev), toDev(toDev) {}

  storeIndex& index;
  fillMode mode;
  dev_t fromDev, toDev;
  size_t matched = 0;  // source entries found in index
  bool changed = false;
  bool refreshed = false;
  bool linked = false;  // the last file made is a hard link to its source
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
    linked = false;
    if (w == way::link) {
      if (::linkat(fromDir, name.c_str(), toDir, name.c_str(), 0) == 0) {
        linked = true;
        return Ok();
      }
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

  // Whether the regular file name still holds what record says: its size
  // and permission bits, and its bytes when its times or inode moved (then
  // its record takes the new ones). Sets changed when it does not.
  Status checkFile(int fromDir, const std::string& name, const struct stat& st, const std::string& path,
                   storedEntry& record) {
    if (record.kind != 'f' || record.size != st.st_size || record.mode != (st.st_mode & 07777)) {
      changed = true;
      return Ok();
    }
    if (record.mtimeSec == st.st_mtim.tv_sec && record.mtimeNsec == st.st_mtim.tv_nsec &&
        record.ctimeSec == st.st_ctim.tv_sec && record.ctimeNsec == st.st_ctim.tv_nsec &&
        record.ino == static_cast<uint64_t>(st.st_ino)) {
      return Ok();
    }
    std::string digest = ZELK_TRY(fileDigest(fromDir, name, path));
    if (digest != record.digest) {
      changed = true;
      return Ok();
    }
    takeTimes(record, st);
    refreshed = true;
    return Ok();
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
      auto record = index.find(path);
      if (record == index.end()) {
        changed = true;
        return Ok();
      }
      ++matched;
      if (S_ISREG(st.st_mode)) {
        ZELK_TRY(checkFile(fromDir, name, st, platform::Join(from, name), record->second));
        if (changed) return Ok();
        ZELK_TRY(makeFile(fromDir, toDir, name, st, from, to));
        if (linked) {
          // The new name moved the file's change time: kept, so that the
          // next use need not read it again.
          struct stat now;
          if (::fstatat(fromDir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
              now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
              now.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
            takeTimes(record->second, now);
            refreshed = true;
          }
        }
      } else if (S_ISLNK(st.st_mode)) {
        std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(fromDir, name.c_str(), text.data(), text.size());
        if (n < 0) return platform::NewPathError("readlink", platform::Join(from, name), errno);
        text.resize(static_cast<size_t>(n));
        if (record->second.kind != 'l' || record->second.target != text) {
          changed = true;
          return Ok();
        }
        if (::symlinkat(text.c_str(), toDir, name.c_str()) != 0) {
          return platform::NewLinkError("symlink", text, platform::Join(to, name), errno);
        }
      } else if (S_ISDIR(st.st_mode)) {
        if (record->second.kind != 'd' || record->second.mode != (st.st_mode & 07777)) {
          changed = true;
          return Ok();
        }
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

Result<storedEntry> recordEntry(int dirFd, const std::string& name, const struct stat& st, const std::string& path) {
  storedEntry record;
  record.mode = static_cast<uint32_t>(st.st_mode & 07777);
  if (S_ISDIR(st.st_mode)) {
    record.kind = 'd';
  } else if (S_ISLNK(st.st_mode)) {
    record.kind = 'l';
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(dirFd, name.c_str(), text.data(), text.size());
    if (n < 0) return platform::NewPathError("readlink", path, errno);
    text.resize(static_cast<size_t>(n));
    record.target = std::move(text);
    record.mode = 0;
  } else if (S_ISREG(st.st_mode)) {
    record.size = st.st_size;
    takeTimes(record, st);
    record.digest = ZELK_TRY(fileDigest(dirFd, name, path));
  } else {
    return Errorf("unsupported unpacked package entry %s", path);
  }
  return record;
}

Result<fillResult> fillPackage(const std::string& source, const std::string& destination, storeIndex& index,
                               fillMode mode) {
  dirHandle from = ZELK_TRY(openDirectory(source));
  dirHandle to = ZELK_TRY(openDirectory(destination));
  struct stat fromSt, toSt;
  if (::fstat(from.Get(), &fromSt) != 0) return platform::NewPathError("stat", source, errno);
  if (::fstat(to.Get(), &toSt) != 0) return platform::NewPathError("stat", destination, errno);
  filler f(index, mode, fromSt.st_dev, toSt.st_dev);
  ZELK_TRY(f.fillDir(from.Get(), to.Get(), source, destination, ""));
  // A recorded entry that is gone is a change too.
  fillResult out;
  out.complete = !f.changed && f.matched == index.size();
  out.refreshed = out.complete && f.refreshed;
  return out;
}

}  // namespace zelk::store
