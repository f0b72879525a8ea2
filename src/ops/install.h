#pragma once

// The install workflow, owned in one place: lock the project, recover
// what a killed install left, read the lockfile, resolve, apply the
// lockfile policy, place the trees, and write the lockfile they record.

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "install/installer.h"
#include "install/lock.h"
#include "install/progress.h"
#include "resolve/types.h"
#include "store/downloader.h"
#include "workspace/workspace.h"

namespace zelk::ops {

// What zelk.lock is to an install.
enum class LockfilePolicy : uint8_t {
  Update,  // kept while it matches the manifests, else resolved again from it; written when it changed
  Frozen,  // must exist and match the manifests; never resolved again nor written
  Ignore,  // neither read nor written: everything is resolved afresh
};

// The lockfile an install goes on with, as its policy decides, and what
// it is to zelk.lock on disk.
struct Locked : resolve::Resolved {
  std::string Path;      // zelk.lock, where the policy writes it; empty when it never does
  bool Changed = false;  // differs from zelk.lock, or none is in use
  bool Written = false;  // WriteLockfile wrote it
};

// Reads zelk.lock (or, when there is none, package-lock.json) in the
// project's root, and resolves from it as policy says: the one place
// where the policy takes effect. Nothing is written.
Result<Locked> ResolveLockfile(const Context& ctx, const resolve::Resolver& resolver,
                               std::shared_ptr<const workspace::Project> project, LockfilePolicy policy,
                               const resolve::Options& options);

// Writes the lockfile to its path when the policy writes one and it
// changed, and marks it written.
Status WriteLockfile(Locked& locked);

// One install as the user asked for it.
struct InstallRequest {
  std::string Dir;  // the project directory; empty means "."
  LockfilePolicy Lockfile = LockfilePolicy::Update;
  // Stop once the lockfile is resolved and written: no tree is touched.
  bool LockfileOnly = false;
  bool Force = false;  // place the trees even when they already hold this install
  // What decides the versions: the platform, the release age, the names
  // chosen afresh. Its Dir, Parallelism and Home are this request's.
  resolve::Options Resolution;
  // How the trees are placed: the cache, offline, scripts, copies, the
  // work done at once. WorkingDir empty means the project directory.
  install::Options Placement;
};

class Installer {
 public:
  Installer(resolve::Resolver& resolver, store::Downloader& downloader) : Resolver(resolver), Downloader(downloader) {}

  resolve::Resolver& Resolver;
  store::Downloader& Downloader;
  resolve::Sources* Sources = nullptr;          // archives from local files and git; absent: none is read
  install::LifecycleRunner* Lifecycle = nullptr;  // absent: no dependency script runs
  Writer* Output = nullptr;                     // warnings and notices, such as waiting for another install
  install::Progress* Progress = nullptr;        // absent: nothing is told

  Result<install::InstallResult> Install(const Context& ctx, const InstallRequest& request);
  // The same for a caller that already holds the project's lock, as the
  // commands that edit manifests do from before they read them.
  Result<install::InstallResult> Install(const Context& ctx, const InstallRequest& request,
                                         install::projectLock& held);

  // Builds the git checkout in dir, which a project installed by request
  // depends on, when the project approves its prepare script: installs
  // the checkout's dependencies there as for a project of its own, then
  // runs prepare as that project's dependency scripts run. Only the
  // project's allowScripts decide, for the checkout's dependencies too
  // (the checkout's own are not read), and when prepare runs confined, so
  // does every script of that install.
  Status PrepareCheckout(const Context& ctx, const InstallRequest& request, const std::string& dir,
                         const std::string& origin);

 private:
  Result<install::InstallResult> run(const Context& ctx, const InstallRequest& request, install::Progress* progress,
                                     install::projectLock* held);
};

}  // namespace zelk::ops
