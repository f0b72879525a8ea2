#pragma once

// Resolving a test project's lockfile as an install does, written when it
// changed.

#include <memory>
#include <string>

#include "base/context.h"
#include "ops/install.h"
#include "workspace/workspace.h"

namespace zelk::ops::testing {

inline Result<Locked> resolveAndWrite(const resolve::Resolver& r, const std::string& dir, LockfilePolicy policy,
                                      const resolve::Options& o) {
  auto project = std::make_shared<const workspace::Project>(ZELK_TRY(workspace::Discover(dir)));
  Locked got = ZELK_TRY(ResolveLockfile(Context(), r, std::move(project), policy, o));
  ZELK_TRY(WriteLockfile(got));
  return got;
}

// The same for linux/x64/glibc, with the project's own settings otherwise.
inline Result<Locked> resolveOnLinux(resolve::Registry& registry, const std::string& dir, LockfilePolicy policy) {
  resolve::Resolver r(registry);
  resolve::Options o;
  o.Dir = dir;
  o.OS = "linux";
  o.CPU = "x64";
  o.Libc = "glibc";
  return resolveAndWrite(r, dir, policy, o);
}

}  // namespace zelk::ops::testing
