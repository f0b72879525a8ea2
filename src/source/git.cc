/*
 * GitSources turns a git dependency value into a fixed commit and its archive, and rebuilds that
 * archive for a locked package. Resolve parses the raw value and has git::Resolve build it under
 * options derived from the project root. It then stores the archive in the artifact cache under a
 * lock record of URL, commit and integrity. Archive asks git::LockedArchive for the same URL,
 * commit and integrity under the same kind of options.
 */
#include "source/git.h"

#include "base/format.h"
#include "manifest/manifest.h"
#include "platform/path.h"
#include "specifier/git_source.h"
#include "store/cache.h"

namespace zelk::source {

git::BuildOptions GitSources::options(std::string_view root) const {
  git::BuildOptions o;
  o.CacheDir = cacheDir_;
  o.Offline = offline_;
  o.Prepare = Prepare;
  o.NoScripts = NoScripts;
  // The project's allowScripts decides whether a checkout's prepare
  // script may run, as for the install scripts of its dependencies.
  std::string rootManifest = platform::Join(std::string(root), "package.json");
  // The root manifest is read again on each call, so any change to allowScripts is seen. A
  // manifest that cannot be read means no approval.
  o.ScriptsApproved = [rootManifest](std::string_view name, std::string_view version, std::string_view origin) {
    auto m = manifest::Read(rootManifest);
    return m.ok() && manifest::ScriptsAllowed(**m, name, version, origin);
  };
  return o;
}

Result<resolve::SourcePackage> GitSources::Resolve(const Context& ctx, const resolve::SourceRequest& request) {
  specifier::GitSource wanted = ZELK_TRY(specifier::ParseGitSource(request.Wanted->Raw));
  auto built = git::Resolve(ctx, wanted, options(request.Root));
  if (!built.ok()) return built.error();
  resolve::SourcePackage out;
  out.Source = lockfile::kSourceGit;
  out.Resolved = wanted.URL;
  out.Commit = built->Commit;
  out.Integrity = built->Integrity;
  out.Manifest = std::move(built->Manifest);
  // The lock record holds only the fields known at this point, and store::artifactPath uses it to
  // place the archive under cacheDir_.
  lockfile::Package locked;
  locked.Resolved = out.Resolved;
  locked.Commit = out.Commit;
  locked.Integrity = out.Integrity;
  ZELK_TRY(store::storeArtifact(cacheDir_, store::artifactPath(cacheDir_, locked), built->Archive));
  return out;
}

Result<std::string> GitSources::Archive(const Context& ctx, const lockfile::Package& pkg, std::string_view root) {
  return git::LockedArchive(ctx, pkg.Resolved, pkg.Commit, pkg.Integrity, options(root));
}

}  // namespace zelk::source
