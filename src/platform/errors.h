#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::platform {

// The lower-case text of an errno value ("no such file or directory"),
// independent of the locale, as messages of this program print it.
std::string ErrnoText(int errnum);

// A bare operating-system error number.
class ErrnoError final : public ErrorNode {
 public:
  explicit ErrnoError(int errnum) : Errno(errnum) {}
  std::string Message() const override { return ErrnoText(Errno); }
  int Errno;
};

// A failed operation on one path: "<op> <path>: <reason>".
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error err);
  std::string Message() const override;
  std::string Op;
  std::string Path;
  Error Err;
  // The errno behind Err, or 0 when the reason is not an OS error.
  int Errno = 0;
};

// A failed operation on two paths (rename, link, symlink):
// "<op> <old> <new>: <reason>".
class LinkError final : public ErrorNode {
 public:
  LinkError(std::string op, std::string oldPath, std::string newPath, Error err);
  std::string Message() const override;
  std::string Op;
  std::string Old;
  std::string New;
  Error Err;
  int Errno = 0;
};

// A failed call that names no path: "<call>: <reason>".
class SyscallError final : public ErrorNode {
 public:
  SyscallError(std::string call, Error err);
  std::string Message() const override;
  std::string Call;
  Error Err;
  int Errno = 0;
};

// A whole-file read met something other than a regular file (a FIFO, a
// device, a directory): "<path> is not a regular file".
class NotRegularFileError final : public ErrorNode {
 public:
  explicit NotRegularFileError(std::string path) : Path(std::move(path)) {}
  std::string Message() const override { return Path + " is not a regular file"; }
  std::string Path;
};

// A whole-file read met a file above its limit: "<path> is larger than
// <limit> bytes".
class FileTooLargeError final : public ErrorNode {
 public:
  FileTooLargeError(std::string path, int64_t limit) : Path(std::move(path)), Limit(limit) {}
  std::string Message() const override;
  std::string Path;
  int64_t Limit = 0;
};

Error Errno(int errnum);
Error NewPathError(std::string_view op, std::string_view path, int errnum);
Error NewLinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, int errnum);
Error NewSyscallError(std::string_view call, int errnum);

// The first errno found in the chain of err, every branch included; 0 when
// there is none.
int ErrnoOf(const Error& err);
// Whether the chain of err holds an OS error meaning the file does not
// exist, already exists (or is a non-empty directory), or access was denied.
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);
// Whether the chain of err holds a NotRegularFileError or a
// FileTooLargeError: a read that refused what it found at the path.
bool IsNotRegularFile(const Error& err);
bool IsFileTooLarge(const Error& err);

}  // namespace zelk::platform
