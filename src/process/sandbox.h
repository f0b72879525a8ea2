#pragma once

// Confinement of a child's file-system access with Landlock. The rules are
// built here, in the parent, with every path opened beforehand; the child
// only turns them on between fork and exec, which takes two system calls.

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
};

// The Landlock ABI version the kernel offers; 0 when it offers none.
int LandlockABI();

// A set of Landlock rules ready to be enforced on a child. Move-only; it
// closes its descriptor.
class Ruleset {
 public:
  Ruleset() = default;
  explicit Ruleset(int fd) : fd_(fd) {}
  int FD() const { return fd_.Get(); }

 private:
  platform::Descriptor fd_;
};

// The rules of c for the kernel's ABI; fails when Landlock is unavailable.
Result<Ruleset> NewRuleset(const Confinement& c);

// Enforces the rules on the calling process and everything it starts.
// Async-signal-safe: made for a child between fork and exec. Returns 0, or
// the errno of the call that failed.
int EnforceRuleset(int fd) noexcept;

}  // namespace zelk::process
