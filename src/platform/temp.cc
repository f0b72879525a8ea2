/*
 * Creates uniquely named temporary files and directories by trying random names with exclusive
 * creation, and removes them through scope guards. splitPattern and prefixIn build the fixed parts
 * of a name once per call, and randomPart supplies the varying middle on each try. WriteFileAtomic
 * and WriteFileDurable build on CreateTemp and RemoveOnExit: the data is written to a temporary
 * file beside the target and renamed over it.
 */
#include "platform/temp.h"

#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/errors.h"
#include "platform/path.h"

namespace zelk::platform {
namespace {

// Splits pattern at its last "*" into the parts before and after the
// random string.
Result<std::pair<std::string, std::string>> splitPattern(std::string_view op, std::string_view pattern) {
  // A separator would let the pattern place the name outside dir, so it is refused.
  if (pattern.find('/') != std::string_view::npos) {
    return MakeError<PathError>(std::string(op), std::string(pattern), NewError("pattern contains path separator"));
  }
  size_t star = pattern.rfind('*');
  // Without a "*" the random string goes at the end: "tmp" gives prefix "tmp" and an empty suffix.
  if (star == std::string_view::npos) return std::pair{std::string(pattern), std::string()};
  return std::pair{std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1))};
}

std::string randomPart() {
  // Names only need to be unlikely to collide; exclusive creation settles
  // any collision that happens anyway.
  thread_local std::mt19937_64 rng(std::random_device{}());
  // Each thread seeds its own generator once; each value is cut to 32 bits and written in decimal.
  return std::to_string(static_cast<uint32_t>(rng()));
}

std::string prefixIn(std::string_view dir, const std::string& prefix) {
  std::string d = dir.empty() ? TempDirectory() : std::string(dir);
  // The "/" is added only when missing, so "d/" and "d" give the same head.
  if (!d.empty() && d.back() != '/') d.push_back('/');
  return d + prefix;
}

// Bounds the retries when every random name tried already exists; after that the error names the
// pattern, with "*" in place of the random part.
constexpr int kAttempts = 10000;

}  // namespace

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<File> CreateTemp(std::string_view dir, std::string_view pattern) {
  auto [prefix, suffix] = ZELK_TRY(splitPattern("createtemp", pattern));
  std::string head = prefixIn(dir, prefix);
  for (int i = 0; i < kAttempts; ++i) {
    auto f = OpenFile(head + randomPart() + suffix, O_RDWR | O_CREAT | O_EXCL, 0600);
    // Only an "already exists" failure tries another name; success and every other error go
    // straight back to the caller.
    if (f.ok() || !IsExist(f.error())) return f;
  }
  return MakeError<PathError>("createtemp", head + "*" + suffix, Errno(EEXIST));
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  auto [prefix, suffix] = ZELK_TRY(splitPattern("mkdirtemp", pattern));
  std::string head = prefixIn(dir, prefix);
  for (int i = 0; i < kAttempts; ++i) {
    std::string name = head + randomPart() + suffix;
    Status made = Mkdir(name, 0700);
    if (made.ok()) return name;
    // As in CreateTemp, only an "already exists" failure leads to another try.
    if (!IsExist(made.error())) return std::move(made).error();
  }
  return MakeError<PathError>("mkdirtemp", head + "*" + suffix, Errno(EEXIST));
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

Result<TempDir> TempDir::Make(std::string_view dir, std::string_view pattern) {
  std::string path = ZELK_TRY(MkdirTemp(dir, pattern));
  return TempDir(std::move(path));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { (void)Remove(); }

Status TempDir::Remove() {
  if (path_.empty()) return Ok();
  Status st = RemoveAll(path_);
  // The path is kept on failure, so a later Remove or the destructor tries again.
  if (st.ok()) path_.clear();
  return st;
}

namespace {

Status writeReplacing(std::string_view path, std::string_view data, uint32_t perm, std::string_view pattern,
                      bool durable) {
  std::string dir = Dir(path);
  // The temporary file is created in the target's own directory, so the rename stays within one
  // file system.
  File tmp = ZELK_TRY(CreateTemp(dir, pattern));
  RemoveOnExit cleanup(tmp.Name());
  // CreateTemp makes the file with mode 0600, so perm is applied explicitly to give the result
  // exactly perm.
  ZELK_TRY(tmp.Chmod(perm));
  ZELK_TRY(tmp.Write(data));
  if (durable) ZELK_TRY(tmp.Sync());
  // Close is checked before the rename, so a failed close never replaces path.
  ZELK_TRY(tmp.Close());
  ZELK_TRY(Rename(tmp.Name(), path));
  // After a successful rename the temporary name no longer holds the file, so the guard is
  // dismissed and leaves that name alone.
  cleanup.Dismiss();
  // Syncing the directory makes the rename itself survive a crash, not just the file's content.
  if (durable) return SyncDir(dir);
  return Ok();
}

}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t perm, std::string_view pattern) {
  return writeReplacing(path, data, perm, pattern, false);
}

Status WriteFileDurable(std::string_view path, std::string_view data, uint32_t perm, std::string_view pattern) {
  return writeReplacing(path, data, perm, pattern, true);
}

}  // namespace zelk::platform
