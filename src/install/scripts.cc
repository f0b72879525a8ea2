#include "base/format.h"
#include "install/bins.h"
#include "install/state.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelk::install {

zelk::Result<int> lifecycleCount(const std::string& packageDir) {
  manifest::ManifestPtr m = ZELK_TRY(manifest::ReadInstalled(platform::Join(packageDir, "package.json")));
  int count = 0;
  for (std::string_view event : {"preinstall", "install", "postinstall"}) count += m->Scripts.contains(event) ? 1 : 0;
  return count;
}

Status installState::runLifecycleJobs(const Context& ctx) {
  static const std::vector<std::string> kEvents = {"preinstall", "install", "postinstall"};
  if (options.IgnoreScripts || installer.Lifecycle == nullptr) return Ok();
  // A package whose scripts fail may be dropped when nothing that stays
  // needs it: no importer and no placed package links it as required.
  std::vector<char> needed(plan.packages.size(), 0);
  auto mark = [&](const std::vector<planLink>& links) {
    for (const planLink& link : links) {
      if (link.target != kNoPackage && (!link.optional || link.peerRequired)) needed[link.target] = 1;
    }
  };
  for (const plannedImporter& importer : plan.importers) mark(importer.links);
  for (size_t i = 0; i < plan.packages.size(); ++i) {
    if (!failures[i]) mark(plan.packages[i].links);
  }
  // Once per package, the ones it links first.
  for (size_t i : plan.dependenciesFirst) {
    const lockfile::Package& pkg = *plan.packages[i].pkg;
    if (failures[i] || !manifest::ScriptsAllowed(*rootManifest, pkg.Name, pkg.Version)) continue;
    if (ctx.Done()) return ctx.Err();
    std::string dir = packageDir(i);
    zelk::Result<int> count = lifecycleCount(dir);
    Status ran = count ? installer.Lifecycle->RunPackageLifecycleEvents(ctx, dir, root, options.WorkingDir, "install",
                                                                       kEvents)
                       : Status(count.error());
    if (ran) {
      result.ScriptsRun += *count;
      continue;
    }
    if (needed[i] || ctx.Done()) return Errorf("dependency lifecycle %s: %w", pkg.Name, ran.error());
    dropPackage(i);
    failures[i] = ran.error();
  }
  return Ok();
}

}  // namespace zelk::install
