#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "lockfile/graph.h"
#include "lockfile/types.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "resolve/internal/extensions.h"
#include "resolve/internal/graph.h"
#include "resolve/local.h"
#include "resolve/internal/locked.h"
#include "resolve/internal/overrides.h"
#include "resolve/internal/prefetch.h"
#include "resolve/internal/starting.h"
#include "resolve/platform.h"
#include "resolve/types.h"
#include "workspace/workspace.h"

namespace zelk::resolve {

namespace {

std::string manifestVersion(const manifest::Manifest& m) { return m.Version ? m.Version->String() : std::string(); }

Status compareImporter(std::string_view path, const manifest::Manifest& m, const lockfile::Importer& importer) {
  for (const manifest::DependencyField& field : manifest::DependencyFields) {
    const auto& declared = m.DependenciesOf(field);
    const auto& locked = *lockfile::Graph::table(importer, field);
    if (declared.size() != locked.size()) {
      return Errorf("frozen lockfile mismatch in importer %q field %s", path, field);
    }
    for (const auto& [name, wanted] : declared) {
      auto it = locked.find(name);
      if (it == locked.end() || it->second.Specifier != wanted.Raw) {
        return Errorf("frozen lockfile mismatch in importer %q field %s.%s", path, field, name);
      }
    }
  }
  if (m.PeerDependenciesMeta.size() != importer.PeerDependenciesMeta.size()) {
    return Errorf("frozen lockfile mismatch in importer %q field peerDependenciesMeta", path);
  }
  for (const auto& [name, meta] : m.PeerDependenciesMeta) {
    auto it = importer.PeerDependenciesMeta.find(name);
    if (it == importer.PeerDependenciesMeta.end() || it->second.Optional != meta.Optional) {
      return Errorf("frozen lockfile mismatch in importer %q field peerDependenciesMeta.%s", path, name);
    }
  }
  return Ok();
}

// The root's manifest, then each workspace package's, by importer path.
std::vector<std::pair<std::string_view, const manifest::Manifest*>> importerManifests(const workspace::Project& project) {
  std::vector<std::pair<std::string_view, const manifest::Manifest*>> out{{lockfile::kRootImporter, project.Manifest.get()}};
  for (const auto& pkg : project.Packages) out.emplace_back(pkg->Path, pkg->Manifest.get());
  return out;
}

using localDirectories = std::vector<std::pair<std::string, manifest::ManifestPtr>>;

// Those, then the local directories inside the root that they link.
std::vector<std::pair<std::string_view, const manifest::Manifest*>> importerManifests(const workspace::Project& project,
                                                                                      const localDirectories& locals) {
  auto out = importerManifests(project);
  for (const auto& [path, m] : locals) out.emplace_back(path, m.get());
  return out;
}

// Every importer's declarations name a source zelk installs. Reading a
// manifest accepts any value, so that scripts run and packages pack
// whatever a dependency names; an install is where a value must be known.
Status checkSources(const std::vector<std::pair<std::string_view, const manifest::Manifest*>>& importers) {
  for (const auto& [path, m] : importers) {
    for (const manifest::DependencyField& field : manifest::DependencyFields) {
      for (const auto& [name, wanted] : m->DependenciesOf(field)) {
        if (wanted.Kind == specifier::KindUnsupported) {
          return Errorf("install importer %s dependency %s: unsupported dependency source %q", path, name, wanted.Raw);
        }
      }
    }
  }
  return Ok();
}

}  // namespace

lockfile::Settings settingsFor(const manifest::Manifest& root, const Options& options) {
  lockfile::Settings s;
  auto age = root.MinimumReleaseAge ? root.MinimumReleaseAge : options.MinimumReleaseAge;
  if (!age || age->count() <= 0) return s;
  s.MinimumReleaseAge = FormatReleaseAge(*age);
  s.MinimumReleaseAgeExclude = root.MinimumReleaseAgeExclude;
  std::sort(s.MinimumReleaseAgeExclude.begin(), s.MinimumReleaseAgeExclude.end());
  s.MinimumReleaseAgeExclude.erase(std::unique(s.MinimumReleaseAgeExclude.begin(), s.MinimumReleaseAgeExclude.end()),
                                   s.MinimumReleaseAgeExclude.end());
  return s;
}

namespace {

// The settings a resolution records, with the root manifest's overrides.
lockfile::Settings settingsFor(const manifest::Manifest& root, const Options& options, const overrideSet& overrides) {
  lockfile::Settings s = settingsFor(root, options);
  s.Overrides = overrides.record();
  s.PackageExtensions = recordExtensions(root);
  return s;
}

// A frozen install keeps to the release age its lockfile was resolved
// under, which the lockfile records.
Error settingMismatch(std::string_view member, const std::vector<std::string>& locked,
                      const std::vector<std::string>& current) {
  auto text = [](const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) {
      if (!v.empty()) out += (out.empty() ? "" : ", ") + v;
    }
    return out.empty() ? std::string("none") : out;
  };
  return Errorf("frozen lockfile mismatch in settings %s: lock has %s, current setting is %s", member, text(locked),
                text(current));
}

std::vector<std::string> overridesText(const std::vector<std::vector<std::string>>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    out.push_back(overridePathText({rule.begin(), rule.end() - 1}) + " = " + rule.back());
  }
  return out;
}

// The first difference between lock and the project, or nothing. The
// release age is compared only when frozen: a reused lockfile keeps its
// versions, and a release age set or changed since applies to what is
// resolved from now on. A lockfile that holds one platform (an older
// zelk's) still installs frozen there, and is resolved again otherwise to
// hold every platform.
Result<std::optional<Error>> mismatchOf(const workspace::Project& project, const localDirectories& locals,
                                        const lockfile::File& lock, const Options& options,
                                        const overrideSet& overrides, bool frozen) {
  using found = std::optional<Error>;
  const lockfile::Settings& s = lock.Settings;
  if (!s.OS.empty() && (!frozen || s.OS != options.OS || s.CPU != options.CPU || s.Libc != options.Libc)) {
    return found(Errorf("frozen lockfile platform mismatch: lock has %s/%s/%s, current target is %s/%s/%s", s.OS,
                        s.CPU, s.Libc, options.OS, options.CPU, options.Libc));
  }
  const bool releaseAge = frozen;
  lockfile::Settings current = settingsFor(*project.Manifest, options, overrides);
  // Overrides decide versions throughout the tree: any change resolves
  // afresh.
  if (s.Overrides != current.Overrides) {
    return found(settingMismatch("overrides", overridesText(s.Overrides), overridesText(current.Overrides)));
  }
  if (s.PackageExtensions != current.PackageExtensions) {
    return found(settingMismatch("packageExtensions", extensionsText(s.PackageExtensions),
                                 extensionsText(current.PackageExtensions)));
  }
  if (releaseAge && s.MinimumReleaseAge != current.MinimumReleaseAge) {
    return found(settingMismatch("minimumReleaseAge", {s.MinimumReleaseAge}, {current.MinimumReleaseAge}));
  }
  if (releaseAge && s.MinimumReleaseAgeExclude != current.MinimumReleaseAgeExclude) {
    return found(
        settingMismatch("minimumReleaseAgeExclude", s.MinimumReleaseAgeExclude, current.MinimumReleaseAgeExclude));
  }
  auto importers = importerManifests(project, locals);
  std::map<std::string_view, const manifest::Manifest*> manifests(importers.begin(), importers.end());
  if (manifests.size() != lock.Importers.size()) {
    return found(NewError("frozen lockfile importer set does not match workspace manifests"));
  }
  for (const auto& [path, m] : manifests) {
    auto it = lock.Importers.find(path);
    if (it == lock.Importers.end()) return found(Errorf("frozen lockfile is missing importer %q", path));
    if (Status same = compareImporter(path, *m, it->second); !same.ok()) return found(same.error());
  }
  if (lock.Workspaces.size() != project.Packages.size()) {
    return found(NewError("frozen lockfile workspace set does not match package.json"));
  }
  for (const auto& pkg : project.Packages) {
    auto it = lock.Workspaces.find(pkg->Path);
    if (it == lock.Workspaces.end() || it->second.Name != pkg->Manifest->Name ||
        it->second.Version != manifestVersion(*pkg->Manifest)) {
      return found(Errorf("frozen lockfile workspace %q does not match package.json", pkg->Path));
    }
  }
  return found();
}

// Whether the files of a local directory that lock holds packed have
// changed since: packed now, they no longer have the recorded digest (or
// cannot be packed at all).
bool directoryChanged(const Context& ctx, const lockfile::File& lock, Sources* sources, const std::string& root) {
  if (sources == nullptr) return false;
  for (const auto& [key, pkg] : lock.Packages) {
    if (pkg.Source == lockfile::kSourceDirectory && !sources->Archive(ctx, pkg, root).ok()) return true;
  }
  return false;
}

// lock with the release age of now, which applies to later choices.
Result<Resolved> kept(lockfile::File lock, const workspace::Project& project, const Options& options,
                      const overrideSet& overrides) {
  lockfile::Settings current = settingsFor(*project.Manifest, options, overrides);
  lock.Settings.MinimumReleaseAge = std::move(current.MinimumReleaseAge);
  lock.Settings.MinimumReleaseAgeExclude = std::move(current.MinimumReleaseAgeExclude);
  Resolved out;
  out.Bytes = ZELK_TRY(lockfile::Marshal(lock));
  out.File = std::move(lock);
  out.Kept = true;
  return out;
}

// npm's lockfile in the project root, as the starting point of a project
// that has no zelk.lock yet; nothing when it is of a version not read.
Result<std::optional<startingPoint>> readPackageLock(std::string_view bytes, const workspace::Project& project,
                                                     const Options& options, std::vector<std::string>& warnings) {
  auto start = startingPoint::fromPackageLock(bytes, project, options);
  if (!start.ok()) return Errorf("%s: %w", platform::Join(options.Dir, "package-lock.json"), start.error());
  if (!*start) warnings.push_back("package-lock.json is not of lockfileVersion 2 or 3; its versions are not used");
  return start;
}

// What every use of a project's resolution starts with: the options made
// whole, the declared sources checked, the local directories and the
// overrides read.
struct prepared {
  Options options;
  localDirectories locals;
  overrideSet overrides;
  std::vector<std::string> missing;  // warnings about local directories that do not exist
};

Result<prepared> prepare(const workspace::Project& project, const Options& given) {
  prepared out{given, {}, {}, {}};
  out.options.Dir = project.Root;
  normalizePlatform(out.options);
  // The declared values first, then the local directories they name, then
  // what those declare.
  ZELK_TRY(checkSources(importerManifests(project)));
  out.locals = ZELK_TRY(localImporters(project, out.options.Home, &out.missing));
  ZELK_TRY(checkSources(importerManifests(project, out.locals)));
  out.overrides = ZELK_TRY(overrideSet::read(*project.Manifest));
  return out;
}

}  // namespace

Result<std::optional<Error>> Resolver::Mismatch(const workspace::Project& project, const lockfile::File& lock,
                                                  const Options& given) const {
  prepared p = ZELK_TRY(prepare(project, given));
  return mismatchOf(project, p.locals, lock, p.options, p.overrides, true);
}

Result<Resolved> Resolver::Keep(const Context& ctx, std::shared_ptr<const workspace::Project> project,
                                lockfile::File lock, const Options& given) const {
  if (Error err = ctx.Err(); !err.ok()) return err;
  prepared p = ZELK_TRY(prepare(*project, given));
  ZELK_TRY(checkLockedSources(ctx, lock, Registry, p.options));
  Resolved out = ZELK_TRY(kept(std::move(lock), *project, p.options, p.overrides));
  out.Project = std::move(project);
  out.Warnings.insert(out.Warnings.end(), p.missing.begin(), p.missing.end());
  return out;
}

Result<Resolved> Resolver::Resolve(const Context& ctx, std::shared_ptr<const workspace::Project> project,
                                   const Previous& given, const Options& givenOptions) const {
  if (Error err = ctx.Err(); !err.ok()) return err;
  prepared p = ZELK_TRY(prepare(*project, givenOptions));
  const Options& options = p.options;
  overrideSet& overrides = p.overrides;

  // The lockfile that no longer matches the manifests, if any, and the
  // choices the resolution starts from.
  std::optional<lockfile::File> previous;
  std::optional<startingPoint> start;
  std::vector<std::string> warnings, notices;
  const bool unlocking = options.UnlockAll || !options.Unlock.empty();
  if (given.Lockfile != nullptr) {
    std::optional<Error> mismatch =
        ZELK_TRY(mismatchOf(*project, p.locals, *given.Lockfile, options, overrides, false));
    // A local directory whose files changed is resolved again, keeping
    // everything else.
    if (!mismatch && !unlocking && !directoryChanged(ctx, *given.Lockfile, Sources, options.Dir)) {
      ZELK_TRY(checkLockedSources(ctx, *given.Lockfile, Registry, options));
      Resolved out = ZELK_TRY(kept(*given.Lockfile, *project, options, overrides));
      out.Project = project;
      out.Warnings.insert(out.Warnings.end(), p.missing.begin(), p.missing.end());
      return out;
    }
    // A lockfile that no longer matches the manifests is resolved again,
    // keeping what did not change; one that matches, from itself.
    previous = *given.Lockfile;
    if (!mismatch) {
      Resolved self = ZELK_TRY(kept(std::move(*previous), *project, options, overrides));
      previous = std::move(self.File);
    }
    start = startingPoint::fromLockfile(*previous, options);
  } else if (given.PackageLock) {
    start = ZELK_TRY(readPackageLock(*given.PackageLock, *project, options, warnings));
    if (start) notices.push_back("using the versions of package-lock.json");
  }

  // Nothing resolved under other overrides is kept: the rules may have
  // chosen any of it.
  if (previous && previous->Settings.Overrides != overrides.record()) {
    previous.reset();
    start.reset();
  }

  Resolved out;
  out.Project = project;
  out.File = lockfile::New(settingsFor(*project->Manifest, options, overrides));
  if (!out.File.Settings.MinimumReleaseAge.empty()) Registry.RequestPublishTimes();
  // The fetches ahead end with the resolution, before anything else runs.
  std::optional<PrefetchingRegistry> prefetching;
  if (options.Parallelism.MetadataRequests > 0) prefetching.emplace(ctx, Registry, PrefetchLimits::Of(options.Parallelism));
  graphBuilder run(&Registry, options, out.File, *project, prefetching ? &*prefetching : nullptr);
  run.useSources(Sources);
  if (previous) run.keepLocked(*previous);
  if (start) run.startFrom(&*start);
  run.useOverrides(overrides);
  for (const auto& pkg : project->Packages) {
    out.File.Workspaces[pkg->Path] = lockfile::Workspace{pkg->Manifest->Name, manifestVersion(*pkg->Manifest), pkg->Path};
  }
  for (const auto& [importerPath, m] : importerManifests(*project, p.locals)) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    run.enterImporter(lockfile::ImporterDir(options.Dir, importerPath));
    auto importer = run.resolveImporter(ctx, *m, importerPath);
    if (!importer.ok()) return std::move(importer).error();
    out.File.Importers[std::string(importerPath)] = std::move(*importer);
  }
  out.Bytes = ZELK_TRY(lockfile::Marshal(out.File));
  warnings.insert(warnings.end(), run.warnings().begin(), run.warnings().end());
  std::vector<std::string> unused = overrides.unused();
  warnings.insert(warnings.end(), unused.begin(), unused.end());
  warnings.insert(warnings.end(), p.missing.begin(), p.missing.end());
  std::sort(warnings.begin(), warnings.end());
  out.Warnings = std::move(warnings);
  out.Notices = std::move(notices);
  return out;
}

}  // namespace zelk::resolve
