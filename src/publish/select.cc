#include "publish/select.h"

#include <set>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "workspace/graph.h"

namespace zelk::publish {
namespace {

struct located {
  std::string nearest;
  std::string root;
  std::shared_ptr<const workspace::Project> project;
};

Result<located> locateProject(const std::string& start) {
  auto info = platform::Stat(start);
  if (!info.ok() || !info->IsDir()) return Errorf("publication directory %s is not readable", start);
  std::string nearest;
  for (std::string dir = start;;) {
    std::string file = platform::Join(dir, "package.json");
    if (platform::Stat(file).ok()) {
      manifest::ManifestPtr m = ZELK_TRY(manifest::Read(file));
      if (nearest.empty()) nearest = dir;
      if (!m->Workspaces.empty()) {
        auto project = std::make_shared<const workspace::Project>(ZELK_TRY(workspace::Discover(dir)));
        if (nearest != dir) {
          bool member = false;
          for (const workspace::PackagePtr& p : project->Packages) {
            auto abs = platform::Abs(p->Dir);
            member = member || (abs.ok() && *abs == nearest);
          }
          if (!member) return Errorf("%s is not a package in workspace %s", nearest, dir);
        }
        return located{nearest, dir, std::move(project)};
      }
    }
    std::string parent = platform::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  if (nearest.empty()) return Errorf("no package.json found from %s", start);
  return located{nearest, nearest, nullptr};
}

target targetOf(const std::string& dir, const manifest::ManifestPtr& m) {
  return target{m->Name, dir, m->Version ? m->Version->String() : std::string(), m};
}

Result<std::vector<std::string>> recursiveSelection(const workspace::Project& ws,
                                                    const std::vector<std::string>& filters) {
  std::set<std::string> names;
  if (filters.empty()) {
    for (const workspace::PackagePtr& p : ws.Packages) {
      if (!p->Manifest->Private) names.insert(p->Manifest->Name);
    }
  }
  for (const std::string& filter : filters) {
    bool matched = false;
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
      matched = true;
      if (!p->Manifest->Private) names.insert(p->Manifest->Name);
    }
    if (!matched) return Errorf("filter %q matched no workspace packages", filter);
  }
  if (names.empty()) return NewError("publication selection contains no non-private packages");
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

Result<selectedTargets> selectTargets(const std::string& start, bool recursive,
                                      const std::vector<std::string>& filters) {
  std::string abs = ZELK_TRY(platform::Abs(start));
  located where = ZELK_TRY(locateProject(abs));
  selectedTargets out{{}, where.root, where.project};
  if (recursive) {
    if (!where.project) return NewError("recursive publishing requires a workspace root");
    std::vector<std::string> names = ZELK_TRY(recursiveSelection(*where.project, filters));
    for (const workspace::PackagePtr& p : ZELK_TRY(where.project->Graph->TopologicalSubset(names))) {
      out.targets.push_back(targetOf(ZELK_TRY(platform::Abs(p->Dir)), p->Manifest));
    }
    return out;
  }
  if (!filters.empty()) return NewError("publish filters require --recursive");
  manifest::ManifestPtr m = ZELK_TRY(manifest::Read(platform::Join(where.nearest, "package.json")));
  if (m->Private) return Errorf("package %q is private and cannot be published", m->Name);
  out.targets.push_back(targetOf(where.nearest, m));
  return out;
}

}  // namespace zelk::publish
