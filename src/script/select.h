#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "manifest/manifest.h"
#include "script/options.h"
#include "workspace/workspace.h"

namespace zelk::script {

// One package to run scripts in.
struct target {
  // The manifest's name, or the directory's last element when it has none.
  std::string name;
  // The workspace path; "." for the project root itself.
  std::string path;
  // Absolute directory of the package.
  std::string dir;
  manifest::ManifestPtr manifest;
};

// A project located from a start directory.
struct project {
  // Absolute root directory.
  std::string root;
  // The discovered workspace; null when the root declares no workspaces.
  std::shared_ptr<const workspace::Project> workspace;
  // The package that contains the start directory.
  target current;
};

target targetFromManifest(std::string dir, std::string path, manifest::ManifestPtr m);

// Walks up from start to the first ancestor whose manifest declares
// workspaces; without one, the nearest package.json is a project of its own.
Result<project> loadProject(std::string_view start);

// The targets that the selection options of o pick, in run order.
Result<std::vector<target>> selectTargets(const project& p, const Options& o);

// Adds the workspace dependencies and/or dependents that o asks for to the
// initial targets, drops the initial ones for the "only" flags, and orders
// the result dependencies first.
Result<std::vector<target>> expandAndOrder(const project& p, const std::vector<target>& initial, const Options& o);

// The workspace packages that one --filter selector picks: the package of
// that exact name, and every package whose workspace path matches one of
// the selector's brace expansions. A package may appear more than once.
// Fails when the selector is malformed or picks nothing.
Result<std::vector<workspace::PackagePtr>> FilterPackages(const workspace::Project& ws, const std::string& filter);

// Multiplies out the {a,b} groups of a selector, left to right. Groups do
// not nest and there is no escape character.
Result<std::vector<std::string>> expandBraces(std::string_view selector);

}  // namespace zelk::script
