#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace zelk::platform {

// The directory for temporary files: $TMPDIR, else /tmp.
std::string TempDirectory();

// Creates a new file (mode 0600, opened read-write) in dir (TempDirectory()
// when empty) whose name is pattern with its last "*" replaced by a random
// string, or with the random string appended when there is no "*".
Result<File> CreateTemp(std::string_view dir, std::string_view pattern);
// The same for a directory (mode 0700); returns its path.
Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern);

// Removes a path with everything below it when the scope ends, unless
// dismissed. Removal errors are ignored: this is the clean-up of a way out
// that already has its own result.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void Dismiss() { path_.clear(); }

 private:
  std::string path_;
};

// A temporary directory owned by one scope and removed with its content at
// the end of it.
class TempDir {
 public:
  static Result<TempDir> Make(std::string_view dir, std::string_view pattern);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();

  const std::string& Path() const { return path_; }
  // Removes the directory now and reports the failure.
  Status Remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Replaces path atomically with data: a temporary file from pattern in the
// same directory is written, given perm exactly, closed and renamed over
// path; the temporary name is removed on every way out. Errors of the
// steps are returned unchanged; callers that need their own wording per
// step compose CreateTemp, File and Rename with RemoveOnExit instead.
Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t perm, std::string_view pattern);
// The same, durable across a crash of the machine: the file is flushed
// before the rename and its directory after it.
Status WriteFileDurable(std::string_view path, std::string_view data, uint32_t perm, std::string_view pattern);

}  // namespace zelk::platform
