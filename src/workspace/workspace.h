#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "manifest/manifest.h"
#include "workspace/graph.h"
#include "workspace/workspace_file.h"

namespace zelk::workspace {

// One package of a workspace.
struct Package {
  // The directory relative to the project root, "/"-separated, never ".".
  std::string Path;
  // The directory as an absolute path under the root, links not resolved.
  std::string Dir;
  manifest::ManifestPtr Manifest;
};

// A root directory with its package.json and the workspace packages its
// patterns select. Built once by Discover and only read afterwards.
struct Project {
  // The root made absolute; symbolic links are not resolved.
  std::string Root;
  manifest::ManifestPtr Manifest;
  // Ascending byte order of Path.
  std::vector<PackagePtr> Packages;
  std::map<std::string, PackagePtr, std::less<>> PackagesByName;
  std::shared_ptr<const workspace::Graph> Graph;
  // The catalogs of pnpm-workspace.yaml. The manifests above have their
  // "catalog:" values replaced by the catalogs' values already.
  workspace::Catalogs Catalogs;
};

// Reads the project rooted at root: its manifest, its workspace packages
// and their dependency graph. Never searches upwards for a root.
Result<Project> Discover(std::string_view root);
// The same, with the root's package.json already read. Without
// checkDependencies, "workspace:" values that name no workspace package
// are left to the install, which needs them; the graph has no edge for them.
Result<Project> Discover(std::string_view root, manifest::ManifestPtr rootManifest, bool checkDependencies = true);

// Reports whether a "/"-separated relative path matches a workspace
// pattern: "*", "?", "[...]" and "\" within one segment, and "**" as a whole
// segment for any number of segments.
Result<bool> MatchPath(std::string_view pattern, std::string_view path);

// Checks the "workspace:" declarations of one manifest against the
// packages of the project (run by Discover for every manifest).
Status validateWorkspaceDependencies(const Project& project, const manifest::Manifest& m);

}  // namespace zelk::workspace
