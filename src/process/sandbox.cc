#include "process/sandbox.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/errors.h"

namespace zelk::process {
namespace {

// Rights of later ABIs that an older system header may not name yet.
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

constexpr uint64_t kReadAccess = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kFileAccess =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE;

// Every file-system right the kernel's ABI knows.
uint64_t handledAccess(int abi) {
  uint64_t rights = (1ULL << 13) - 1;  // ABI 1: execute to make_sym
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

long createRuleset(const landlock_ruleset_attr* attr, size_t size, uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Allows rights beneath path; a path that does not exist is skipped. A
// file takes only the rights that apply to files.
Status addPath(int ruleset, const std::string& path, uint64_t rights, uint64_t handled) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return Ok();
    return platform::NewPathError("open", path, errno);
  }
  struct stat info{};
  if (::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) {
    rights &= kFileAccess | kTruncate | kIoctlDev;
  }
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights & handled;
  rule.parent_fd = fd;
  long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  int err = errno;
  ::close(fd);
  if (rc != 0) return platform::NewPathError("landlock_add_rule", path, err);
  return Ok();
}

}  // namespace

int LandlockABI() {
  static const int abi = [] {
    long v = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

Result<Ruleset> NewRuleset(const Confinement& c) {
  int abi = LandlockABI();
  if (abi <= 0) return NewError("landlock is not available");
  uint64_t handled = handledAccess(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  long fd = createRuleset(&attr, sizeof attr, 0);
  if (fd < 0) return platform::NewSyscallError("landlock_create_ruleset", errno);
  Ruleset ruleset(static_cast<int>(fd));
  // The descriptor must not reach the script itself.
  ::fcntl(ruleset.FD(), F_SETFD, FD_CLOEXEC);
  for (const std::string& path : c.Readable) ZELK_TRY(addPath(ruleset.FD(), path, kReadAccess, handled));
  for (const std::string& path : c.Writable) ZELK_TRY(addPath(ruleset.FD(), path, handled, handled));
  for (const std::string& path : c.Devices) {
    ZELK_TRY(addPath(ruleset.FD(), path, kFileAccess | kTruncate | kIoctlDev | LANDLOCK_ACCESS_FS_READ_DIR, handled));
  }
  return ruleset;
}

int EnforceRuleset(int fd) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, fd, 0) != 0) return errno;
  return 0;
}

}  // namespace zelk::process
