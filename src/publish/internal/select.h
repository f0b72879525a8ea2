#pragma once

// Which packages a publication covers and where its project root is.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "manifest/manifest.h"
#include "workspace/workspace.h"

namespace zelk::publish {

struct target {
  std::string name;
  std::string dir;
  // Canonical text; empty when the manifest has none.
  std::string version;
  manifest::ManifestPtr manifest;
};

struct selectedTargets {
  std::vector<target> targets;
  std::string root;
  std::shared_ptr<const workspace::Project> project;  // null outside a workspace
};

// The targets located from start: the nearest package, or with recursive
// the selected non-private packages of its workspace, dependencies first.
Result<selectedTargets> selectTargets(const std::string& start, bool recursive,
                                      const std::vector<std::string>& filters);

}  // namespace zelk::publish
