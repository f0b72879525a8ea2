/*
 * Finds the packages a publish command acts on: either the single package around the start
 * directory or, with recursion, workspace packages chosen by name or path filters. selectTargets
 * locates the project first. It then builds one target from the located package, or asks
 * recursiveSelection for names and has the workspace graph order them. Each target carries the
 * name, directory, version text and manifest.
 */
#include "publish/internal/select.h"

#include <set>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "workspace/graph.h"
#include "workspace/locate.h"

namespace zelk::publish {
namespace {

target targetOf(const std::string& dir, const manifest::ManifestPtr& m) {
  // A manifest without a version yields an empty version text.
  return target{m->Name, dir, m->Version ? m->Version->String() : std::string(), m};
}

Result<std::vector<std::string>> recursiveSelection(const workspace::Project& ws,
                                                    const std::vector<std::string>& filters) {
  // The set drops names matched by several filters and keeps them sorted before the graph orders
  // them.
  std::set<std::string> names;
  if (filters.empty()) {
    for (const workspace::PackagePtr& p : ws.Packages) {
      if (!p->Manifest->Private) names.insert(p->Manifest->Name);
    }
  }
  for (const std::string& filter : filters) {
    bool matched = false;
    // A private package chosen by exact name is an error, while path matches below skip private
    // packages silently.
    if (auto it = ws.PackagesByName.find(filter); it != ws.PackagesByName.end()) {
      if (it->second->Manifest->Private) {
        return Errorf("filter %q selected private package %q", filter, it->second->Manifest->Name);
      }
      names.insert(filter);
      matched = true;
    }
    for (const workspace::PackagePtr& p : ws.Packages) {
      auto hit = workspace::MatchPath(filter, p->Path);
      if (!hit.ok()) return Errorf("invalid filter %q: %w", filter, hit.error());
      if (!*hit) continue;
      // A filter whose only path hits are private still counts as matched, so it does not cause
      // the no-match error.
      matched = true;
      if (!p->Manifest->Private) names.insert(p->Manifest->Name);
    }
    if (!matched) return Errorf("filter %q matched no workspace packages", filter);
  }
  // Reached, for instance, when every matched package is private.
  if (names.empty()) return NewError("publication selection contains no non-private packages");
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

Result<selectedTargets> selectTargets(const std::string& start, bool recursive,
                                      const std::vector<std::string>& filters) {
  std::string abs = ZELK_TRY(platform::Abs(start));
  auto info = platform::Stat(abs);
  // Both a failed stat and a non-directory are reported with this same message.
  if (!info.ok() || !info->IsDir()) return Errorf("publication directory %s is not readable", abs);
  workspace::Location where = ZELK_TRY(workspace::Locate(abs));
  selectedTargets out{{}, where.Root, where.Workspace};
  if (recursive) {
    if (!where.Workspace) return NewError("recursive publishing requires a workspace root");
    std::vector<std::string> names = ZELK_TRY(recursiveSelection(*where.Workspace, filters));
    // Targets follow the order the graph returns for the chosen names, not the sorted order of the
    // set.
    for (const workspace::PackagePtr& p : ZELK_TRY(where.Workspace->Graph->TopologicalSubset(names))) {
      out.targets.push_back(targetOf(ZELK_TRY(platform::Abs(p->Dir)), p->Manifest));
    }
    return out;
  }
  // Filters are accepted only with recursive selection.
  if (!filters.empty()) return NewError("publish filters require --recursive");
  const manifest::ManifestPtr& m = where.Package;
  // In single-package mode a private package is an error rather than an empty selection.
  if (m->Private) return Errorf("package %q is private and cannot be published", m->Name);
  out.targets.push_back(targetOf(where.PackageDir, m));
  return out;
}

}  // namespace zelk::publish
