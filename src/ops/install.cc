#include "ops/install.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/format.h"
#include "install/journal.h"
#include "install/lock.h"
#include "install/managed.h"
#include "lockfile/types.h"
#include "manifest/manifest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "registry/integrity.h"
#include "resolve/local.h"
#include "store/cache.h"
#include "store/store.h"
#include "workspace/workspace.h"

namespace zelk::ops {
namespace {

// A file's bytes, or nothing when there is no such file.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  if (bytes.ok()) return std::optional<std::string>(std::move(*bytes));
  if (platform::IsNotExist(bytes.error())) return std::optional<std::string>();
  return Errorf("read %s: %w", path, bytes.error());
}

// Finishes or undoes what a killed install left, before anything reads the
// project: the journaled swap first, then every importer's own half-done
// swap and staging bases. The importers are the root, the workspace
// packages found on disk and the local directories inside the root they
// link; a project whose workspaces cannot be read yet has its root
// recovered and the error given when the project is read again. Gives the
// project as read, or nothing when it could not be read.
Result<std::shared_ptr<const workspace::Project>> recoverImporters(const std::string& root,
                                                                   const install::Options& options) {
  std::vector<std::string> dirs{root};
  Result<workspace::Project> discovered = workspace::Discover(root);
  std::shared_ptr<const workspace::Project> project;
  if (discovered.ok()) {
    project = std::make_shared<const workspace::Project>(std::move(*discovered));
    for (const workspace::PackagePtr& pkg : project->Packages) dirs.push_back(pkg->Dir);
    if (auto locals = resolve::localImporters(*project, options.Host.Home); locals.ok()) {
      for (const auto& [path, m] : *locals) dirs.push_back(platform::Join(root, path));
    }
  }
  if (Status recovered = install::recoverProject(root, dirs, options.Parallelism.RemovalWorkers); !recovered.ok()) {
    // A journal of workspace packages that cannot be found now is only
    // judged once the project reads again: its error comes first.
    if (!discovered.ok()) return discovered.error();
    return recovered.error();
  }
  for (const std::string& dir : dirs) {
    ZELK_TRY(install::recoverDirectory(platform::Join(dir, install::kModulesDir)));
    install::removeStaleBases(dir, options.Parallelism.RemovalWorkers);
  }
  return project;
}

}  // namespace

Result<Locked> ResolveLockfile(const Context& ctx, const resolve::Resolver& resolver,
                               std::shared_ptr<const workspace::Project> project, LockfilePolicy policy,
                               const resolve::Options& options) {
  const std::string path = platform::Join(project->Root, "zelk.lock");
  Locked out;
  switch (policy) {
    case LockfilePolicy::Frozen: {
      Result<lockfile::File> lock = lockfile::Read(path);
      if (!lock.ok()) return Errorf("frozen lockfile: %w", lock.error());
      std::optional<Error> mismatch = ZELK_TRY(resolver.Mismatch(*project, *lock, options));
      if (mismatch) return *std::move(mismatch);
      static_cast<resolve::Resolved&>(out) = ZELK_TRY(resolver.Keep(ctx, std::move(project), std::move(*lock), options));
      return out;
    }
    case LockfilePolicy::Ignore:
      static_cast<resolve::Resolved&>(out) = ZELK_TRY(resolver.Resolve(ctx, std::move(project), {}, options));
      out.Changed = true;
      return out;
    case LockfilePolicy::Update:
      break;
  }
  std::optional<std::string> existing = ZELK_TRY(readIfExists(path));
  std::optional<lockfile::File> previous;
  resolve::Previous from;
  if (existing) {
    Result<lockfile::File> lock = lockfile::Parse(*existing);
    if (!lock.ok()) return Errorf("%s: %w", path, lock.error());
    previous = std::move(*lock);
    from.Lockfile = &*previous;
  } else {
    from.PackageLock = ZELK_TRY(readIfExists(platform::Join(project->Root, "package-lock.json")));
  }
  static_cast<resolve::Resolved&>(out) = ZELK_TRY(resolver.Resolve(ctx, std::move(project), from, options));
  out.Changed = !existing || *existing != out.Bytes;
  out.Path = path;
  return out;
}

Status WriteLockfile(Locked& locked) {
  if (locked.Path.empty() || !locked.Changed || locked.Written) return Ok();
  ZELK_TRY(lockfile::Write(locked.Path, locked.File));
  locked.Written = true;
  return Ok();
}

Result<install::InstallResult> Installer::Install(const Context& ctx, const InstallRequest& request) {
  return run(ctx, request, Progress, nullptr);
}

Result<install::InstallResult> Installer::Install(const Context& ctx, const InstallRequest& request,
                                                  install::projectLock& held) {
  return run(ctx, request, Progress, &held);
}

Result<install::InstallResult> Installer::run(const Context& ctx, const InstallRequest& request,
                                              install::Progress* progress, install::projectLock* held) {
  if (ctx.Done()) return ctx.Err();
  if (request.Placement.CacheDir.empty()) return NewError("package cache is not configured");
  const std::string root = ZELK_TRY(platform::Abs(request.Dir.empty() ? std::string(".") : request.Dir));
  install::Options placement = request.Placement;
  if (placement.WorkingDir.empty()) placement.WorkingDir = root;
  // The trees are for the platform the resolution's options name, if any.
  if (placement.OS.empty() && placement.CPU.empty() && placement.Libc.empty()) {
    placement.OS = request.Resolution.OS;
    placement.CPU = request.Resolution.CPU;
    placement.Libc = request.Resolution.Libc;
  }

  // Held from recovery to the end, so that resolution, the lockfile and
  // the trees are this install's alone; a later failure or a lockfile-only
  // run never leaves an importer without its tree.
  std::optional<install::projectLock> lock;
  if (held == nullptr) lock.emplace(ZELK_TRY(install::projectLock::Acquire(ctx, root, Output)));
  std::shared_ptr<const workspace::Project> project = ZELK_TRY(recoverImporters(root, placement));
  if (project == nullptr) project = std::make_shared<const workspace::Project>(ZELK_TRY(workspace::Discover(root)));

  resolve::Options ro = request.Resolution;
  ro.Parallelism = placement.Parallelism;
  ro.Home = placement.Host.Home;
  // An archive in the cache came from the package's registry location and
  // was checked when it came in; offline, nothing new can come in. One
  // that a SHA-512 names and that the store does not hold yet will be
  // downloaded from there and checked against it: no other archive can
  // pass, and the install checks its manifest's name and version. (The
  // store is filed by integrity alone, so an entry there may have come
  // from anywhere; then, and for weaker digests, the document decides.)
  const store::packageStore stored{platform::Join(placement.CacheDir, store::kStoreDir)};
  ro.Verified = [&placement, stored](const lockfile::Package& pkg) {
    return placement.Offline || platform::Lstat(store::artifactPath(placement.CacheDir, pkg)).ok() ||
           (registry::DecidedBySHA512(pkg.Integrity) && !stored.holds(pkg.Integrity));
  };
  install::beginStage(progress, install::Stage::Resolving, 0);
  Locked resolved = ZELK_TRY(ResolveLockfile(ctx, Resolver, project, request.Lockfile, ro));
  if (Output != nullptr) {
    for (const std::string& warning : resolved.Warnings) (void)Fprintf(*Output, "zelk: warning: %s\n", warning);
    for (const std::string& notice : resolved.Notices) (void)Fprintf(*Output, "%s\n", notice);
  }

  install::InstallResult result;
  if (!request.LockfileOnly) {
    install::Installer placer(Downloader);
    placer.Sources = Sources;
    placer.Lifecycle = Lifecycle;
    placer.Output = Output;
    placer.Progress = progress;
    // Trees placed from an unchanged lockfile may already hold it.
    const bool mayBeCurrent = !request.Force && request.Lockfile != LockfilePolicy::Ignore && !resolved.Changed;
    result = ZELK_TRY(placer.Materialize(ctx, root, resolved, placement, mayBeCurrent));
  }
  // The lockfile is written with the trees it records, never before: an
  // install that fails leaves it as it was.
  ZELK_TRY(WriteLockfile(resolved));
  result.LockfileWritten = resolved.Written;
  result.LockfileChanged = resolved.Changed;
  result.LockfileOnly = request.LockfileOnly;
  result.Project = resolved.Project;
  return result;
}

Status Installer::PrepareCheckout(const Context& ctx, const InstallRequest& request, const std::string& dir,
                                  const std::string& origin) {
  // Confined as the package's install scripts would be.
  const std::string projectDir = ZELK_TRY(platform::Abs(request.Dir.empty() ? std::string(".") : request.Dir));
  manifest::ManifestPtr root = ZELK_TRY(manifest::Read(platform::Join(projectDir, "package.json")));
  manifest::ManifestPtr m = ZELK_TRY(manifest::Read(platform::Join(dir, "package.json")));
  const install::Options& placement = request.Placement;
  bool confined =
      placement.Sandbox && m->Version && manifest::ScriptsConfined(*root, m->Name, m->Version->String(), origin);
  InstallRequest nested = request;
  nested.Dir = dir;
  nested.Placement.WorkingDir = dir;
  nested.Lockfile = LockfilePolicy::Ignore;
  nested.LockfileOnly = false;
  nested.Force = false;
  // The project's trust, never the checkout's, and nothing less confined
  // than prepare itself.
  auto approvals = std::make_shared<manifest::Manifest>(*root);
  if (confined) approvals->UnconfinedScripts.clear();
  nested.Placement.Approvals = std::move(approvals);
  ZELK_TRY(run(ctx, nested, nullptr, nullptr));
  if (Lifecycle == nullptr) return Ok();
  return install::RunDependencyScripts(ctx, *Lifecycle, dir, dir, dir, placement.CacheDir, placement.Host, confined,
                                       {"prepare"});
}

}  // namespace zelk::ops
