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

}  // namespace zelk::ops::testing
