#pragma once

// The packages a command works in: the project located from a start
// directory, and the targets that --recursive, --filter and the dependency
// flags pick in it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "manifest/manifest.h"
#include "workspace/workspace.h"

namespace zelk::workspace {

// One package to work in.
struct Target {
  // The manifest's name, or the directory's last element when it has none.
  std::string Name;
  // The workspace path; "." for the project root itself.
  std::string Path;
  // Absolute directory of the package.
  std::string Dir;
  manifest::ManifestPtr Manifest;
};

// A project located from a start directory.
struct Scope {
  // Absolute root directory.
  std::string Root;
  // The discovered workspace; null when the root declares no workspaces.
  std::shared_ptr<const Project> Workspace;
  // The package that contains the start directory.
  Target Current;
};

// Which packages of a scope to pick.
struct Selection {
  // Every workspace package; filters, when given, select instead.
  bool Recursive = false;
  std::vector<std::string> Filters;
  bool IncludeDependencies = false;
  bool IncludeDependents = false;
  // The dependencies (dependents) of the selected packages without them.
  bool DependenciesOnly = false;
  bool DependentsOnly = false;
};

Target TargetFromManifest(std::string dir, std::string path, manifest::ManifestPtr m);

// Walks up from start to the first ancestor whose manifest declares
// workspaces; without one, the nearest package.json is a project of its own.
Result<Scope> LoadScope(std::string_view start);

// The targets that s picks, dependencies first. Without filters or
// Recursive it is the current package, expanded as the flags ask when it
// is a workspace package.
Result<std::vector<Target>> SelectTargets(const Scope& scope, const Selection& s);

// The workspace packages that one --filter selector picks: the package of
// that exact name, and every package whose workspace path matches one of
// the selector's brace expansions. A package may appear more than once.
// Fails when the selector is malformed or picks nothing.
Result<std::vector<PackagePtr>> FilterPackages(const Project& ws, const std::string& filter);

// Multiplies out the {a,b} groups of a selector, left to right. Groups do
// not nest and there is no escape character.
Result<std::vector<std::string>> ExpandBraces(std::string_view selector);

}  // namespace zelk::workspace
