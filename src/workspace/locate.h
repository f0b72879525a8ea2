#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "manifest/manifest.h"
#include "workspace/workspace.h"

namespace zelk::workspace {

// Where a directory lies in its project.
struct Location {
  // The nearest directory at or above the start that holds a package.json,
  // and that manifest.
  std::string PackageDir;
  manifest::ManifestPtr Package;
  // The project root: the nearest ancestor whose manifest declares
  // workspaces, or PackageDir when none does; and its manifest.
  std::string Root;
  manifest::ManifestPtr RootManifest;
  // The root's workspace; null when the root declares none.
  std::shared_ptr<const Project> Workspace;
  // The workspace package at PackageDir; null when PackageDir is the root.
  PackagePtr Member;
};

// A package.json found between the start and a workspace root that is not
// one of the root's workspace packages.
class NotMemberError : public ErrorNode {
 public:
  NotMemberError(std::string package, std::string root) : Package(std::move(package)), Root(std::move(root)) {}
  std::string Message() const override;

  std::string Package;
  std::string Root;
};

// Walks up from start, an absolute directory, to the nearest package.json
// and on to the first ancestor whose manifest declares workspaces. Every
// manifest met on the way is read; a package.json that cannot be inspected
// for any reason but absence is an error. Fails with NotMemberError (naming
// the two directories) when the nearest package is not a package of the
// workspace above it.
Result<Location> Locate(const std::string& start);

}  // namespace zelk::workspace
