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
  // A dropped copy takes the jobs of its subtree along, so the queue is
  // walked by index over a list that may shrink behind the cursor only.
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (ctx.Done()) return ctx.Err();
    scriptJob job = jobs[i];
    zelk::Result<int> count = lifecycleCount(job.packageDir);
    Status ran = count ? installer.Lifecycle->RunPackageLifecycleEvents(ctx, job.packageDir, root,
                                                                       options.WorkingDir, "install", kEvents)
                       : Status(count.error());
    if (ran) {
      result.ScriptsRun += *count;
      continue;
    }
    if (!job.optional || job.peerRequired || ctx.Done()) {
      return Errorf("dependency lifecycle %s: %w", job.packageName, ran.error());
    }
    (void)removeBins(job.packageDir, job.nodeModules, job.installedName);
    (void)platform::RemoveAll(job.packageDir);
  }
  return Ok();
}

}  // namespace zelk::install
