#pragma once

// Confinement of a child: Landlock rules for its file-system access, the
// scopes that keep it from signalling or reaching Unix sockets outside
// itself, a seccomp filter, and, under root, an unprivileged user. All of it
// is prepared here, in the parent, with every path opened beforehand; the
// child only turns it on between fork and exec, with a few system calls.

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/descriptor.h"

namespace zelk::process {

// What a confined child may reach; everything else is refused to it.
// Paths that do not exist are left out.
struct Confinement {
  std::vector<std::string> Readable;  // read and execute, directories and what lies below
  std::vector<std::string> Writable;  // all of the above, and changes of every kind below
  std::vector<std::string> Devices;   // device files that may be opened for reading and writing
  // The user and group the child runs as; -1 keeps this process's own.
  // Only root can change them; capabilities go with the change.
  uid_t User = static_cast<uid_t>(-1);
  gid_t Group = static_cast<gid_t>(-1);
};

// The Landlock ABI version the kernel offers; 0 when it offers none.
int LandlockABI();

// Whether the kernel filters system calls with seccomp.
bool SeccompAvailable();

// A confinement ready to be entered by a child. Move-only; it closes its
// descriptor.
class Ruleset {
 public:
  Ruleset() = default;
  explicit Ruleset(int fd) : fd_(fd) {}
  int FD() const { return fd_.Get(); }

  // The seccomp program; empty when the kernel has none.
  std::vector<sock_filter> Filter;
  uid_t User = static_cast<uid_t>(-1);
  gid_t Group = static_cast<gid_t>(-1);

 private:
  platform::Descriptor fd_;
};

// The rules of c for the kernel's ABI; fails when Landlock is unavailable.
// Beyond c's paths the child is kept from signalling any process outside
// its own confinement and from reaching Unix sockets (by name or abstract),
// may not push input into a terminal (TIOCSTI, TIOCLINUX), and cannot gain
// privileges.
Result<Ruleset> NewRuleset(const Confinement& c);

// Enters the confinement: the calling process and everything it starts.
// Async-signal-safe: made for a child between fork and exec. Returns 0, or
// the errno of the call that failed.
int EnterConfinement(const Ruleset& r) noexcept;

}  // namespace zelk::process
