#include "process/sandbox.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <grp.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>

#include "platform/errors.h"

namespace zelk::process {
namespace {

// Rights of later ABIs that an older system header may not name yet.
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
// Scopes (ABI 6): abstract Unix sockets and signals of processes outside
// the domain.
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// The ruleset attributes as ABI 6 knows them; older headers lack the
// later members.
struct rulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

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

long createRuleset(const void* attr, size_t size, uint32_t flags) {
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

// The seccomp program that refuses what Landlock does not govern: pushing
// input into a terminal, and Unix sockets by path (socketpair stays, node's
// child processes talk through it). System calls of another architecture
// (32-bit ones on a 64-bit system) end the process.
Result<std::vector<sock_filter>> seccompProgram() {
  std::unique_ptr<void, decltype(&seccomp_release)> filter(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (!filter) return NewError("seccomp_init failed");
  auto refuse = [&](int err, int call, scmp_arg_cmp cmp) -> Status {
    int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(err), call, 1, cmp);
    if (rc != 0) return platform::NewSyscallError("seccomp_rule_add", -rc);
    return Ok();
  };
  ZELK_TRY(refuse(EPERM, SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffU, TIOCSTI)));
  ZELK_TRY(refuse(EPERM, SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffU, TIOCLINUX)));
  ZELK_TRY(refuse(EACCES, SCMP_SYS(socket), SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffU, AF_UNIX)));
  // The program is written to a memory file and read back: the child loads
  // it with one prctl and no allocation.
  platform::Descriptor mem(::memfd_create("zelk-seccomp", MFD_CLOEXEC));
  if (mem.Get() < 0) return platform::NewSyscallError("memfd_create", errno);
  if (int rc = seccomp_export_bpf(filter.get(), mem.Get()); rc != 0) {
    return platform::NewSyscallError("seccomp_export_bpf", -rc);
  }
  off_t size = ::lseek(mem.Get(), 0, SEEK_END);
  if (size <= 0 || size % sizeof(sock_filter) != 0) return NewError("seccomp program has a bad size");
  std::vector<sock_filter> program(static_cast<size_t>(size) / sizeof(sock_filter));
  if (::pread(mem.Get(), program.data(), static_cast<size_t>(size), 0) != size) {
    return platform::NewSyscallError("read seccomp program", errno);
  }
  return program;
}

}  // namespace

int LandlockABI() {
  static const int abi = [] {
    long v = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

bool SeccompAvailable() {
  static const bool available = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 || errno != EINVAL;
  return available;
}

Result<Ruleset> NewRuleset(const Confinement& c) {
  int abi = LandlockABI();
  if (abi <= 0) return NewError("landlock is not available");
  uint64_t handled = handledAccess(abi);
  rulesetAttr attr{};
  attr.handledAccessFs = handled;
  size_t size = sizeof(uint64_t) * 2;  // the network member came with ABI 4; left at 0
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  } else if (abi < 4) {
    size = sizeof(uint64_t);
  }
  long fd = createRuleset(&attr, size, 0);
  if (fd < 0) return platform::NewSyscallError("landlock_create_ruleset", errno);
  Ruleset ruleset(static_cast<int>(fd));
  // The descriptor must not reach the script itself.
  ::fcntl(ruleset.FD(), F_SETFD, FD_CLOEXEC);
  for (const std::string& path : c.Readable) ZELK_TRY(addPath(ruleset.FD(), path, kReadAccess, handled));
  for (const std::string& path : c.Writable) ZELK_TRY(addPath(ruleset.FD(), path, handled, handled));
  for (const std::string& path : c.Devices) {
    ZELK_TRY(addPath(ruleset.FD(), path, kFileAccess | kTruncate | kIoctlDev | LANDLOCK_ACCESS_FS_READ_DIR, handled));
  }
  if (SeccompAvailable()) ruleset.Filter = ZELK_TRY(seccompProgram());
  ruleset.User = c.User;
  ruleset.Group = c.Group;
  return ruleset;
}

int EnterConfinement(const Ruleset& r) noexcept {
  if (r.User != static_cast<uid_t>(-1)) {
    // Every capability goes: out of the bounding set first (which needs
    // one), then with the change of user.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (int cap = 0; cap < 64; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
    }
    if (::setgroups(0, nullptr) != 0) return errno;
    if (::setresgid(r.Group, r.Group, r.Group) != 0) return errno;
    if (::setresuid(r.User, r.User, r.User) != 0) return errno;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, r.FD(), 0) != 0) return errno;
  if (!r.Filter.empty()) {
    sock_fprog program{static_cast<unsigned short>(r.Filter.size()), const_cast<sock_filter*>(r.Filter.data())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
  }
  return 0;
}

}  // namespace zelk::process
