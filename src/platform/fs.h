#pragma once

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

// Thin adapters over the file system. Every failure is a PathError or
// LinkError (platform/errors.h) whose text names the operation and path.
namespace zelk::platform {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  std::string Name;  // the last element of the path asked about
  FileType Type = FileType::Other;
  uint32_t Mode = 0;  // permission bits with setuid, setgid and sticky (07777)
  int64_t Size = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint32_t Owner = 0;  // user id of the owner

  bool IsDir() const { return Type == FileType::Directory; }
  bool IsRegular() const { return Type == FileType::Regular; }
  bool IsSymlink() const { return Type == FileType::Symlink; }
};

// One directory entry; a symbolic link is reported as such, not followed.
struct DirEntry {
  std::string Name;
  FileType Type = FileType::Other;

  bool IsDir() const { return Type == FileType::Directory; }
};

// Status following symbolic links ("stat") and of the link itself ("lstat").
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);

// An open file; closed when dropped. Writes go straight to the descriptor.
class File final : public Writer {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File() override;

  // The path the file was opened with.
  const std::string& Name() const { return name_; }
  int FD() const override { return fd_; }
  Status Write(std::string_view bytes) override;
  // Sets the permission bits exactly, regardless of the umask.
  Status Chmod(uint32_t mode);
  // Flushes the file's data and status to the storage device.
  Status Sync();
  Status Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// open(2) with the given flags (O_CLOEXEC is always added) and permission
// bits for a created file; O_CREAT|O_EXCL gives exclusive creation.
Result<File> OpenFile(std::string_view path, int flags, uint32_t perm);

// Flushes a directory's entries (a rename into it, a new name) to the
// storage device.
Status SyncDir(std::string_view path);

// The most bytes a whole-file read of a manifest, a lockfile or any other
// text file takes.
inline constexpr int64_t kMaxTextFileSize = int64_t(64) << 20;

struct ReadOptions {
  int64_t Limit = kMaxTextFileSize;
  // A symbolic link at path is refused (ELOOP) instead of followed.
  bool NoFollow = false;
};

// Reads a file whole. The file is opened without blocking, so that a FIFO
// cannot hang the open; anything but a regular file is a
// NotRegularFileError, and a file above the limit a FileTooLargeError.
Result<std::string> ReadFile(std::string_view path, const ReadOptions& options = {});
// Creates or truncates path and writes data (perm applies when created).
Status WriteFile(std::string_view path, std::string_view data, uint32_t perm);

Status Mkdir(std::string_view path, uint32_t perm);
// Creates path and every missing parent; an existing directory is fine.
Status MkdirAll(std::string_view path, uint32_t perm);
// Removes a file or an empty directory.
Status Remove(std::string_view path);
// Removes path with everything below it, never following symbolic links;
// a missing path is not an error.
Status RemoveAll(std::string_view path);
Status Rename(std::string_view from, std::string_view to);
Status Chmod(std::string_view path, uint32_t mode);
// Makes link a symbolic link whose text is target.
Status Symlink(std::string_view target, std::string_view link);
// Makes link a second name of the existing file target.
Status Link(std::string_view target, std::string_view link);
Result<std::string> Readlink(std::string_view path);
// The path with every symbolic link resolved, cleaned; a relative path
// stays relative.
Result<std::string> EvalSymlinks(std::string_view path);

// The entries of a directory in ascending byte order of name.
Result<std::vector<DirEntry>> ReadDir(std::string_view path);
// Opens a directory for the *at calls, closed on exec; -1 with errno set
// when it cannot be opened.
int OpenDirFd(const std::string& path);
// The same as ReadDir for the open directory fd, which stays open; path
// names it in errors.
Result<std::vector<DirEntry>> ReadDirAt(int fd, std::string_view path);

// The working directory; $PWD when it names the same directory, so a
// directory reached through a symbolic link keeps the name the user sees.
Result<std::string> Getwd();

}  // namespace zelk::platform
