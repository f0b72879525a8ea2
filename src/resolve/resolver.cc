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

// The lockfile's bytes, or nothing when there is no such file.
Result<std::optional<std::string>> readExisting(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  if (bytes.ok()) return std::optional<std::string>(std::move(*bytes));
  if (platform::IsNotExist(bytes.error())) return std::optional<std::string>();
  return Errorf("read %s: %w", path, bytes.error());
}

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
  lockfile::Settings s{options.OS, options.CPU, options.Libc, {}, {}, {}};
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

// A reused lockfile keeps its versions: a release age set or changed
// since applies to what is resolved from now on, and is recorded. Frozen,
// the lockfile must already record it.
// On a mismatch lock stays as it was read, but for its settings.
Result<Resolved> validateExistingLock(const workspace::Project& project, const localDirectories& locals,
                                      lockfile::File& lock, const Options& options, const overrideSet& overrides) {
  const lockfile::Settings& s = lock.Settings;
  if (s.OS != options.OS || s.CPU != options.CPU || s.Libc != options.Libc) {
    return Errorf("frozen lockfile platform mismatch: lock has %s/%s/%s, current target is %s/%s/%s", s.OS, s.CPU,
                  s.Libc, options.OS, options.CPU, options.Libc);
  }
  lockfile::Settings current = settingsFor(*project.Manifest, options, overrides);
  // Overrides decide versions throughout the tree: any change resolves
  // afresh.
  if (s.Overrides != current.Overrides) {
    return settingMismatch("overrides", overridesText(s.Overrides), overridesText(current.Overrides));
  }
  if (options.Mode == Mode::Frozen) {
    if (s.MinimumReleaseAge != current.MinimumReleaseAge) {
      return settingMismatch("minimumReleaseAge", {s.MinimumReleaseAge}, {current.MinimumReleaseAge});
    }
    if (s.MinimumReleaseAgeExclude != current.MinimumReleaseAgeExclude) {
      return settingMismatch("minimumReleaseAgeExclude", s.MinimumReleaseAgeExclude, current.MinimumReleaseAgeExclude);
    }
  }
  lock.Settings.MinimumReleaseAge = std::move(current.MinimumReleaseAge);
  lock.Settings.MinimumReleaseAgeExclude = std::move(current.MinimumReleaseAgeExclude);
  auto importers = importerManifests(project, locals);
  std::map<std::string_view, const manifest::Manifest*> manifests(importers.begin(), importers.end());
  if (manifests.size() != lock.Importers.size()) {
    return NewError("frozen lockfile importer set does not match workspace manifests");
  }
  for (const auto& [path, m] : manifests) {
    auto it = lock.Importers.find(path);
    if (it == lock.Importers.end()) return Errorf("frozen lockfile is missing importer %q", path);
    ZELK_TRY(compareImporter(path, *m, it->second));
  }
  if (lock.Workspaces.size() != project.Packages.size()) {
    return NewError("frozen lockfile workspace set does not match package.json");
  }
  for (const auto& pkg : project.Packages) {
    auto it = lock.Workspaces.find(pkg->Path);
    if (it == lock.Workspaces.end() || it->second.Name != pkg->Manifest->Name ||
        it->second.Version != manifestVersion(*pkg->Manifest)) {
      return Errorf("frozen lockfile workspace %q does not match package.json", pkg->Path);
    }
  }
  auto bytes = lockfile::Marshal(lock);
  if (!bytes.ok()) return std::move(bytes).error();
  Resolved out;
  out.File = std::move(lock);
  out.Bytes = std::move(*bytes);
  return out;
}

// npm's lockfile in the project root, as the starting point of a project
// that has no zelk.lock yet; nothing when there is none or it is of a
// version not read. It is never written.
Result<std::optional<startingPoint>> readPackageLock(const workspace::Project& project, const Options& options,
                                                     std::vector<std::string>& warnings) {
  std::string path = platform::Join(options.Dir, "package-lock.json");
  auto bytes = ZELK_TRY(readExisting(path));
  if (!bytes) return std::optional<startingPoint>();
  auto start = startingPoint::fromPackageLock(*bytes, project, options);
  if (!start.ok()) return Errorf("%s: %w", path, start.error());
  if (!*start) warnings.push_back("package-lock.json is not of lockfileVersion 2 or 3; its versions are not used");
  return start;
}

Result<Resolved> resolveFrozen(const Context& ctx, const workspace::Project& project, const localDirectories& locals,
                               const std::string& path, Registry& registry, const Options& options,
                               const overrideSet& overrides) {
  auto lock = lockfile::Read(path);
  if (!lock.ok()) return Errorf("frozen lockfile: %w", lock.error());
  Resolved reused = ZELK_TRY(validateExistingLock(project, locals, *lock, options, overrides));
  ZELK_TRY(checkLockedSources(ctx, reused.File, registry, options));
  return reused;
}

}  // namespace

Result<Resolved> Resolver::Resolve(const Context& ctx, const Options& given) const {
  if (Error err = ctx.Err(); !err.ok()) return err;
  Options options = given;
  auto root = platform::Abs(options.Dir.empty() ? std::string_view(".") : std::string_view(options.Dir));
  if (!root.ok()) return Errorf("resolve project root: %w", root.error());
  options.Dir = *root;
  if (options.Lockfile.empty()) {
    options.Lockfile = platform::Join(*root, "zelk.lock");
  } else if (!platform::IsAbs(options.Lockfile)) {
    options.Lockfile = platform::Join(*root, options.Lockfile);
  }
  normalizePlatform(options);
  if (static_cast<unsigned>(options.Mode) > 3) {
    return Errorf("unknown resolution mode %d", static_cast<unsigned>(options.Mode));
  }
  std::shared_ptr<const workspace::Project> project = options.Project;
  if (project == nullptr) {
    auto discovered = workspace::Discover(*root);
    if (!discovered.ok()) return std::move(discovered).error();
    project = std::make_shared<const workspace::Project>(std::move(*discovered));
  }
  // The declared values first, then the local directories they name, then
  // what those declare.
  ZELK_TRY(checkSources(importerManifests(*project)));
  localDirectories locals = ZELK_TRY(localImporters(*project, options.Home));
  ZELK_TRY(checkSources(importerManifests(*project, locals)));
  overrideSet overrides = ZELK_TRY(overrideSet::read(*project->Manifest));
  const std::string& path = options.Lockfile;
  if (options.Mode == Mode::Frozen) {
    Result<Resolved> frozen = resolveFrozen(ctx, *project, locals, path, Registry, options, overrides);
    if (frozen.ok()) frozen->Project = project;
    return frozen;
  }

  // The lockfile that no longer matches the manifests, if any, and the
  // choices the resolution starts from.
  std::optional<lockfile::File> previous;
  std::optional<startingPoint> start;
  std::vector<std::string> warnings, notices;
  const bool unlocking = options.UnlockAll || !options.Unlock.empty();
  if (options.Mode != Mode::NoLockfile) {
    auto existing = readExisting(path);
    if (!existing.ok()) return std::move(existing).error();
    if (*existing) {
      auto lock = lockfile::Parse(**existing);
      if (!lock.ok()) return Errorf("%s: %w", path, lock.error());
      auto reused = validateExistingLock(*project, locals, *lock, options, overrides);
      if (reused.ok() && unlocking) {
        // Resolved again, from itself.
        *lock = std::move(reused->File);
      } else if (reused.ok()) {
        ZELK_TRY(checkLockedSources(ctx, reused->File, Registry, options));
        reused->Changed = reused->Bytes != **existing;
        reused->Path = path;
        reused->Project = project;
        return reused;
      }
      // A lockfile that no longer matches the manifests is resolved again,
      // keeping what did not change.
      previous = std::move(*lock);
      start = startingPoint::fromLockfile(*previous, options);
    } else {
      start = ZELK_TRY(readPackageLock(*project, options, warnings));
      if (start) notices.push_back("using the versions of package-lock.json");
    }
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
  for (const auto& [importerPath, m] : importerManifests(*project, locals)) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    run.enterImporter(lockfile::ImporterDir(*root, importerPath));
    auto importer = run.resolveImporter(ctx, *m, importerPath);
    if (!importer.ok()) return std::move(importer).error();
    out.File.Importers[std::string(importerPath)] = std::move(*importer);
  }
  auto bytes = lockfile::Marshal(out.File);
  if (!bytes.ok()) return std::move(bytes).error();
  out.Bytes = std::move(*bytes);
  warnings.insert(warnings.end(), run.warnings().begin(), run.warnings().end());
  std::vector<std::string> unused = overrides.unused();
  warnings.insert(warnings.end(), unused.begin(), unused.end());
  std::sort(warnings.begin(), warnings.end());
  out.Warnings = std::move(warnings);
  out.Notices = std::move(notices);
  if (options.Mode == Mode::NoLockfile) {
    out.Changed = true;
    return out;
  }
  auto existing = readExisting(path);
  if (!existing.ok()) return std::move(existing).error();
  out.Changed = !*existing || **existing != out.Bytes;
  out.Path = path;
  return out;
}

Status WriteLockfile(Resolved& resolved) {
  if (resolved.Path.empty() || !resolved.Changed || resolved.Written) return Ok();
  ZELK_TRY(lockfile::Write(resolved.Path, resolved.File));
  resolved.Written = true;
  return Ok();
}

}  // namespace zelk::resolve
