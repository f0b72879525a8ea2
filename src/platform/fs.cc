/*
 * Wraps POSIX file calls so failures become PathError or LinkError values naming the operation and
 * path, retrying calls interrupted by EINTR. cpath copies each path into a NUL-terminated string
 * and rejects embedded NULs with EINVAL before any call is made. File owns a descriptor plus the
 * name used in its messages, and OpenFile always adds O_CLOEXEC. RemoveAll and ReadDirAt work
 * through directory descriptors (openat, unlinkat, fdopendir), so removal unlinks symbolic links
 * instead of following them. EvalSymlinks resolves one element at a time with Lstat and Readlink.
 */
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/path.h"

namespace zelk::platform {
namespace {

// NUL-terminated copies for the C interfaces; a path holding a NUL byte
// cannot name any file.
bool cpath(std::string_view path, std::string& out) {
  // An embedded NUL would cut the C string short and name a different file, so the path is
  // refused.
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  return true;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo infoOf(std::string_view path, const struct stat& st) {
  FileInfo info;
  info.Name = Base(path);
  info.Type = typeOf(st.st_mode);
  // Keeps the permission bits plus setuid, setgid and sticky; the file type lives in Type instead.
  info.Mode = st.st_mode & 07777;
  info.Size = st.st_size;
  info.Device = st.st_dev;
  info.Inode = st.st_ino;
  info.Owner = st.st_uid;
  return info;
}

Result<FileInfo> statWith(std::string_view op, std::string_view path, bool follow) {
  std::string p;
  if (!cpath(path, p)) return NewPathError(op, path, EINVAL);
  struct stat st;
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return NewPathError(op, path, errno);
  return infoOf(path, st);
}

// Runs a path call, retrying on EINTR; returns errno or 0.
template <class F>
int retry(F call) {
  // Any non-negative return counts as success; errno is read right after the failure, before
  // another call can change it.
  for (;;) {
    if (call() >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<FileInfo> Stat(std::string_view path) { return statWith("stat", path, true); }
Result<FileInfo> Lstat(std::string_view path) { return statWith("lstat", path, false); }

File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }

// The descriptor held so far is closed before taking over the other's; a self-move changes
// nothing.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Write(std::string_view bytes) {
  if (fd_ < 0) return MakeError<PathError>("write", name_, NewError("file already closed"));
  // write may take only part of the bytes, so the written prefix is dropped and the loop
  // continues: 100 bytes with 60 written leaves 40 for the next write.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", name_, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Chmod(uint32_t mode) {
  if (fd_ < 0) return MakeError<PathError>("chmod", name_, NewError("file already closed"));
  if (int e = retry([&] { return ::fchmod(fd_, mode); })) return NewPathError("chmod", name_, e);
  return Ok();
}

Status File::Sync() {
  if (fd_ < 0) return MakeError<PathError>("sync", name_, NewError("file already closed"));
  if (int e = retry([&] { return ::fsync(fd_); })) return NewPathError("sync", name_, e);
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return MakeError<PathError>("close", name_, NewError("file already closed"));
  int fd = fd_;
  // fd_ is cleared before closing, so a second Close reports "file already closed" and the
  // destructor closes nothing.
  fd_ = -1;
  // close is not retried: the descriptor is released even when it reports
  // EINTR, and a second close could hit a descriptor opened meanwhile.
  if (::close(fd) != 0 && errno != EINTR) return NewPathError("close", name_, errno);
  return Ok();
}

Status SyncDir(std::string_view path) {
  // fsync on a directory descriptor flushes its entries, such as a file just created or renamed
  // into it.
  File dir = ZELK_TRY(OpenFile(path, O_RDONLY | O_DIRECTORY, 0));
  ZELK_TRY(dir.Sync());
  return dir.Close();
}

Result<File> OpenFile(std::string_view path, int flags, uint32_t perm) {
  std::string p;
  if (!cpath(path, p)) return NewPathError("open", path, EINVAL);
  int fd;
  do {
    // O_CLOEXEC is always added, so descriptors do not pass into programs started by exec.
    fd = ::open(p.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NewPathError("open", path, errno);
  return File(fd, std::move(p));
}

Result<std::string> ReadFile(std::string_view path, const ReadOptions& options) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type check then refuses
  // such files, and blocking mode is restored before a regular file is read.
  File f = ZELK_TRY(OpenFile(path, O_RDONLY | O_NONBLOCK | (options.NoFollow ? O_NOFOLLOW : 0), 0));
  struct stat st;
  if (::fstat(f.FD(), &st) != 0) return NewPathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return MakeError<NotRegularFileError>(std::string(path));
  // The size is checked before any read, so an oversized file is refused unread.
  if (st.st_size > options.Limit) return MakeError<FileTooLargeError>(std::string(path), options.Limit);
  int flags = ::fcntl(f.FD(), F_GETFL);
  if (flags < 0 || ::fcntl(f.FD(), F_SETFL, flags & ~O_NONBLOCK) != 0) return NewPathError("fcntl", path, errno);
  std::string data;
  // One byte more than the size, so that the end shows without a regrow.
  data.reserve(static_cast<size_t>(st.st_size) + 1);
  char chunk[65536];
  for (;;) {
    // Read straight into the string once its capacity is known to suffice.
    ssize_t n;
    // While at least 64 KiB of spare capacity remains, reads go straight into the string. Once
    // less remains, the chunk buffer is used and appended, which may regrow the string.
    if (data.capacity() - data.size() >= sizeof(chunk)) {
      size_t old = data.size();
      data.resize(data.capacity());
      n = ::read(f.FD(), data.data() + old, data.size() - old);
      // Shrinks back to the bytes actually read; on end of file or an error, the size returns to
      // old.
      data.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      n = ::read(f.FD(), chunk, sizeof(chunk));
      if (n > 0) data.append(chunk, static_cast<size_t>(n));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("read", path, errno);
    }
    // A file that grows while it is read is held to the same limit.
    if (static_cast<int64_t>(data.size()) > options.Limit) {
      return MakeError<FileTooLargeError>(std::string(path), options.Limit);
    }
  }
  return data;
}

Status WriteFile(std::string_view path, std::string_view data, uint32_t perm) {
  File f = ZELK_TRY(OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm));
  // The file is closed even when writing failed; the write error is reported first and the close
  // error only after a good write.
  Status written = f.Write(data);
  Status closed = f.Close();
  if (!written.ok()) return written;
  return closed;
}

Status Mkdir(std::string_view path, uint32_t perm) {
  std::string p;
  if (!cpath(path, p)) return NewPathError("mkdir", path, EINVAL);
  if (int e = retry([&] { return ::mkdir(p.c_str(), static_cast<mode_t>(perm)); })) {
    return NewPathError("mkdir", path, e);
  }
  return Ok();
}

Status MkdirAll(std::string_view path, uint32_t perm) {
  // An existing directory, reached through symbolic links as well, is success; an existing
  // non-directory fails with ENOTDIR.
  if (auto info = Stat(path); info.ok()) {
    if (info->IsDir()) return Ok();
    return NewPathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this element.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Trailing slashes are trimmed before the parent is found ("a/b/" gives parent "a"), and slash >
  // 0 keeps "/a" from recursing into "/".
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    ZELK_TRY(MkdirAll(trimmed.substr(0, slash), perm));
  }
  Status made = Mkdir(path, perm);
  if (!made.ok()) {
    // Someone else may have made it meanwhile, or path ends in "." or "..".
    if (auto info = Lstat(path); info.ok() && info->IsDir()) return Ok();
    return made;
  }
  return Ok();
}

Status Remove(std::string_view path) {
  std::string p;
  if (!cpath(path, p)) return NewPathError("remove", path, EINVAL);
  // unlink is tried first, then rmdir. For a regular file, rmdir fails with ENOTDIR, so unlink's
  // error is kept. For a non-empty directory, rmdir's ENOTEMPTY is reported.
  int e = retry([&] { return ::unlink(p.c_str()); });
  if (e == 0) return Ok();
  int e1 = retry([&] { return ::rmdir(p.c_str()); });
  if (e1 == 0) return Ok();
  // Report the failure that fits what path is: rmdir's only when path is
  // a directory.
  if (e1 != ENOTDIR) e = e1;
  return NewPathError("remove", path, e);
}

namespace {

// Removes the entry name of the directory parentFd; path names it in
// messages. Symbolic links are unlinked, never followed.
Status removeAllAt(int parentFd, const std::string& name, const std::string& path) {
  // An entry already gone counts as removed. EISDIR, EPERM and EACCES may mean the entry is a
  // directory, so it is opened as one next.
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM && errno != EACCES) return NewPathError("unlinkat", path, errno);
  int unlinkErr = errno;
  int fd;
  do {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP instead of being entered; that case reports
    // the original unlink failure.
    fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    // Not a directory after all: the unlink failure is the one to report.
    if (errno == ENOTDIR || errno == ELOOP) return NewPathError("unlinkat", path, unlinkErr);
    return NewPathError("openfdat", path, errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return NewPathError("fdopendir", path, e);
  }
  // Names are gathered first and removed after the listing ends, so deleting entries never happens
  // during readdir.
  std::vector<std::string> names;
  // errno is zeroed so that a null from readdir at the end of the listing can be told apart from a
  // read error.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // The first error is kept while the remaining siblings are still removed. The directory itself
  // is removed only if everything inside it went.
  Status first;
  if (errno != 0) first = NewPathError("readdirent", path, errno);
  for (const std::string& child : names) {
    Status st = removeAllAt(::dirfd(dir), child, path + "/" + child);
    if (!st.ok() && first.ok()) first = st;
  }
  ::closedir(dir);
  if (!first.ok()) return first;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
  return NewPathError("unlinkat", path, errno);
}

}  // namespace

Status RemoveAll(std::string_view path) {
  // An empty path removes nothing and succeeds; a final element of "." or ".." is refused with
  // EINVAL.
  if (path.empty()) return Ok();
  std::string p;
  if (!cpath(path, p)) return NewPathError("RemoveAll", path, EINVAL);
  std::string base = Base(p);
  if (base == "." || base == "..") return NewPathError("RemoveAll", path, EINVAL);
  // A file or empty directory goes in one call; only otherwise is the tree walked from the
  // parent's descriptor, and a missing parent means nothing is left to remove.
  if (Remove(p).ok()) return Ok();
  std::string parent = Dir(p);
  int parentFd = OpenDirFd(parent);
  if (parentFd < 0) {
    if (errno == ENOENT) return Ok();
    return NewPathError("open", parent, errno);
  }
  Status st = removeAllAt(parentFd, base, p);
  ::close(parentFd);
  return st;
}

Status Rename(std::string_view from, std::string_view to) {
  std::string a, b;
  if (!cpath(from, a) || !cpath(to, b)) return NewLinkError("rename", from, to, EINVAL);
  if (int e = retry([&] { return ::rename(a.c_str(), b.c_str()); })) return NewLinkError("rename", from, to, e);
  return Ok();
}

Status Chmod(std::string_view path, uint32_t mode) {
  std::string p;
  if (!cpath(path, p)) return NewPathError("chmod", path, EINVAL);
  if (int e = retry([&] { return ::chmod(p.c_str(), static_cast<mode_t>(mode)); })) {
    return NewPathError("chmod", path, e);
  }
  return Ok();
}

Status Symlink(std::string_view target, std::string_view link) {
  std::string a, b;
  if (!cpath(target, a) || !cpath(link, b)) return NewLinkError("symlink", target, link, EINVAL);
  if (int e = retry([&] { return ::symlink(a.c_str(), b.c_str()); })) {
    return NewLinkError("symlink", target, link, e);
  }
  return Ok();
}

Status Link(std::string_view target, std::string_view link) {
  std::string a, b;
  if (!cpath(target, a) || !cpath(link, b)) return NewLinkError("link", target, link, EINVAL);
  if (int e = retry([&] { return ::link(a.c_str(), b.c_str()); })) return NewLinkError("link", target, link, e);
  return Ok();
}

Result<std::string> Readlink(std::string_view path) {
  std::string p;
  if (!cpath(path, p)) return NewPathError("readlink", path, EINVAL);
  // A read that fills the whole buffer may be truncated, so the buffer doubles until the link text
  // fits: a 300-byte target fills 256, then fits in 512.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("readlink", path, errno);
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> EvalSymlinks(std::string_view input) {
  // Resolves one element at a time so that ".." after a link climbs from
  // where the link leads, not lexically from the link's own name.
  std::string path(input);
  // volLen is 1 for an absolute path, and that leading "/" of dest is never removed.
  size_t volLen = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string dest = path.substr(0, volLen);
  int linksWalked = 0;
  for (size_t start = volLen, end = volLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem.empty()) break;
    if (elem == ".") continue;
    // ".." drops the last element of dest ("/a/b" becomes "/a", "/a" becomes "/"). When dest is
    // empty or ends in "..", the ".." is appended instead.
    if (elem == "..") {
      size_t r = dest.size();
      while (r > volLen && dest[r - 1] != '/') --r;
      // r is the start of the last element of dest.
      if (r == dest.size() || std::string_view(dest).substr(r) == "..") {
        // Nothing to climb out of (or only ".." so far): keep the "..".
        if (dest.size() > volLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(r > volLen ? r - 1 : volLen);
      }
      continue;
    }
    if (dest.size() > volLen && dest.back() != '/') dest += '/';
    dest += elem;
    FileInfo info = ZELK_TRY(Lstat(dest));
    if (!info.IsSymlink()) {
      // A non-directory followed by more elements fails with ENOTDIR, reported on dest plus "/".
      if (!info.IsDir() && end < path.size()) return NewPathError("lstat", dest + "/", ENOTDIR);
      continue;
    }
    // More than 255 links ends the walk, which stops link loops.
    if (++linksWalked > 255) return NewError("EvalSymlinks: too many links");
    std::string link = ZELK_TRY(Readlink(dest));
    // The link text replaces the walked part of path. An absolute target restarts dest at "/"; a
    // relative one drops the link's own name so the target is resolved from the link's directory.
    // For example, "/x/l/y" with l pointing to "../z" walks "/x", then "/", "/z" and "/z/y".
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      volLen = 1;
      end = 1;
    } else {
      size_t r = dest.size();
      while (r > volLen && dest[r - 1] != '/') --r;
      dest.resize(r > volLen ? r - 1 : volLen);
      end = 0;
    }
  }
  return Clean(dest);
}

int OpenDirFd(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<std::vector<DirEntry>> ReadDirAt(int fd, std::string_view path) {
  // A duplicate is handed to fdopendir because closedir closes the descriptor it wraps, and the
  // caller's fd must stay open.
  int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return NewPathError("dup", path, errno);
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    int e = errno;
    ::close(dupFd);
    return NewPathError("fdopendir", path, e);
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.Name.assign(name);
    switch (ent->d_type) {
      case DT_REG: e.Type = FileType::Regular; break;
      case DT_DIR: e.Type = FileType::Directory; break;
      case DT_LNK: e.Type = FileType::Symlink; break;
      // The type is taken from fstatat without following links; if that fails, Type keeps its
      // default.
      case DT_UNKNOWN: {
        // Some file systems do not report types in directory entries.
        struct stat st;
        if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.Type = typeOf(st.st_mode);
        break;
      }
      default: e.Type = FileType::Other; break;
    }
    entries.push_back(std::move(e));
    // Reset after each entry, since the fstatat above may leave errno set.
    errno = 0;
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return NewPathError("readdirent", path, readErr);
  // Sorted by name bytes, so listings do not depend on the order the file system returns.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::string p;
  if (!cpath(path, p)) return NewPathError("open", path, EINVAL);
  int fd = OpenDirFd(p);
  if (fd < 0) return NewPathError("open", path, errno);
  Result<std::vector<DirEntry>> entries = ReadDirAt(fd, path);
  ::close(fd);
  return entries;
}

Result<std::string> Getwd() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return NewSyscallError("getwd", errno);
  // $PWD is used only when it is absolute and names the same device and inode as ".". That keeps
  // the path as the shell shows it while ignoring a stale value. Otherwise getcwd is called with a
  // buffer that doubles on ERANGE.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) return std::string(pwd);
  }
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return NewSyscallError("getwd", errno);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zelk::platform
