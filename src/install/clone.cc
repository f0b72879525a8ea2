/*
 * Copies a directory tree through open directory descriptors, and clonePackage runs it. copyDir
 * lists a directory's names first, then looks at each entry without following links and recreates
 * regular files, symbolic links (by their text) and subdirectories (by recursion); any other kind
 * of entry is an error. One cloner serves the whole recursion, so a file with several hard links
 * is copied once. Its other names, even in other directories, become hard links to that copy.
 */
#include "install/clone.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "install/paths.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/tree.h"

namespace zelk::install {
namespace {

struct cloner {
  // The copy made of every source file with more than one name, by
  // (device, inode): the directory and name to link further names to.
  struct firstName {
    std::string dir;
    std::string name;
  };
  std::map<std::pair<dev_t, ino_t>, firstName> linked;

  Status copyFile(int fromDir, int toDir, const std::string& name, const struct stat& st, const std::string& from,
                  const std::string& to) {
    // Only files that have more than one link are tracked; every other file is copied directly.
    if (st.st_nlink > 1) {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      if (auto found = linked.find(key); found != linked.end()) {
        std::string first = platform::Join(found->second.dir, found->second.name);
        // The first copy is named by its joined path, and flags 0 keep linkat from following a
        // symbolic link.
        if (::linkat(AT_FDCWD, first.c_str(), toDir, name.c_str(), 0) != 0) {
          return platform::NewLinkError("link", first, platform::Join(to, name), errno);
        }
        return Ok();
      }
      // The first name is recorded before the copy, so later names of the same file link to this
      // copy.
      linked[key] = {to, name};
    }
    // O_NOFOLLOW makes the open fail, instead of reading elsewhere, if the name became a symbolic
    // link after it was examined.
    int in = ::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return platform::NewPathError("open", platform::Join(from, name), errno);
    dirHandle input(in);
    int out;
    do {
      // The open is retried when a signal interrupts it. O_EXCL requires the name to be new in the
      // destination, and the mode keeps only the permission bits, dropping setuid, setgid and
      // sticky.
      out = ::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    } while (out < 0 && errno == EINTR);
    if (out < 0) return platform::NewPathError("open", platform::Join(to, name), errno);
    dirHandle output(out);
    return platform::CopyFileData(in, out, platform::Join(from, name));
  }

  // Copies the content of the open directory fromDir into toDir.
  Status copyDir(int fromDir, int toDir, const std::string& from, const std::string& to) {
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is used
    // and fromDir stays open for fstatat below.
    int dupFd = ::fcntl(fromDir, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return platform::NewPathError("dup", from, errno);
    DIR* dir = ::fdopendir(dupFd);
    if (dir == nullptr) {
      int e = errno;
      ::close(dupFd);
      return platform::NewPathError("fdopendir", from, e);
    }
    // The names are gathered and the stream closed before any copying, so no stream stays open
    // during the recursion.
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, and only errno, reset before each call,
    // tells the two apart.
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
      struct stat st;
      if (::fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return platform::NewPathError("lstat", platform::Join(from, name), errno);
      }
      if (S_ISREG(st.st_mode)) {
        ZELK_TRY(copyFile(fromDir, toDir, name, st, from, to));
      } else if (S_ISLNK(st.st_mode)) {
        // The buffer is one byte longer than the link's recorded size, and the text is cut to the
        // length readlinkat reports, since it adds no terminator.
        std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(fromDir, name.c_str(), text.data(), text.size());
        if (n < 0) return platform::NewPathError("readlink", platform::Join(from, name), errno);
        text.resize(static_cast<size_t>(n));
        if (::symlinkat(text.c_str(), toDir, name.c_str()) != 0) {
          return platform::NewLinkError("symlink", text, platform::Join(to, name), errno);
        }
      } else if (S_ISDIR(st.st_mode)) {
        // The new directory takes the source's permission bits.
        if (::mkdirat(toDir, name.c_str(), st.st_mode & 0777) != 0) {
          return platform::NewPathError("mkdir", platform::Join(to, name), errno);
        }
        int sub = ::openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return platform::NewPathError("open", platform::Join(from, name), errno);
        dirHandle subFrom(sub);
        // The new directory is opened again by name so the recursion can work through descriptors
        // on both sides.
        int subTo = ::openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (subTo < 0) return platform::NewPathError("open", platform::Join(to, name), errno);
        dirHandle subDest(subTo);
        ZELK_TRY(copyDir(sub, subTo, platform::Join(from, name), platform::Join(to, name)));
      } else {
        return Errorf("unsupported unpacked package entry %s", platform::Join(from, name));
      }
    }
    return Ok();
  }
};

}  // namespace

Status clonePackage(const std::string& source, const std::string& destination) {
  dirHandle from = ZELK_TRY(openDirectory(source));
  dirHandle to = ZELK_TRY(openDirectory(destination));
  // A fresh cloner per call keeps hard-link tracking within one package.
  cloner c;
  return c.copyDir(from.Get(), to.Get(), source, destination);
}

}  // namespace zelk::install
