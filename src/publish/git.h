#pragma once

#include <string>
#include <vector>

#include "publish/types.h"

namespace zelk::publish {

// The git state through the git program: whether the working tree has any
// change (untracked files included) and the branch HEAD is on.
class CommandGitChecker final : public GitChecker {
 public:
  Result<GitState> Check(const Context& ctx, const std::string& dir) const override;
};

}  // namespace zelk::publish
