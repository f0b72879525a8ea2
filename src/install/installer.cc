#include "install/installer.h"

#include "base/format.h"
#include "base/io.h"
#include "install/bins.h"
#include "install/clone.h"
#include "install/extract.h"
#include "install/journal.h"
#include "install/lock.h"
#include "install/managed.h"
#include "install/paths.h"
#include "install/prefetch.h"
#include "install/state.h"
#include "install/transaction.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/tree.h"
#include "specifier/specifier.h"
#include "workspace/workspace.h"

namespace zelk::install {
namespace {

// Metadata documents in flight at once while the resolver walks.
constexpr size_t kMetadataPrefetch = 16;

bool isWorkspace(std::string_view resolution) { return resolution.starts_with(lockfile::kWorkspaceResolutionPrefix); }

void addResolutions(childMap& out, const lockfile::Dict<lockfile::Dependency>& table, bool optional) {
  for (const auto& [name, dep] : table) {
    if (!dep.Resolution.empty()) out[name] = {dep.Resolution, optional};
  }
}

}  // namespace

childMap importerResolutions(const lockfile::File& file, const std::string& path) {
  childMap out;
  auto found = file.Importers.find(path);
  if (found == file.Importers.end()) return out;
  addResolutions(out, found->second.Dependencies, false);
  addResolutions(out, found->second.DevDependencies, false);
  addResolutions(out, found->second.OptionalDependencies, true);
  addResolutions(out, found->second.AutoInstalledPeers, false);
  return out;
}

childMap packageResolutions(const lockfile::Package& pkg) {
  childMap out;
  addResolutions(out, pkg.Dependencies, false);
  addResolutions(out, pkg.OptionalDependencies, true);
  addResolutions(out, pkg.AutoInstalledPeers, false);
  return out;
}

namespace {

// A name that would become a special path (".bin", "..") once joined onto
// node_modules is refused before any path is built from it.
Status checkInstalledName(std::string_view name) {
  std::string_view part = name;
  if (part.starts_with('@')) {
    size_t slash = part.find('/');
    part = slash == std::string_view::npos ? std::string_view() : part.substr(slash + 1);
  }
  if (part.starts_with('.')) return Errorf("invalid package name %q: name cannot start with a period", name);
  if (Error err = specifier::ValidatePackageName(name)) return Errorf("invalid package name %q: %w", name, err);
  return Ok();
}

// The dependencies a package ships in its own node_modules, as its
// manifest names them: a list of names, or true for every dependency.
std::vector<std::string> bundledNames(const manifest::Manifest& m) {
  std::vector<std::string> names;
  for (std::string_view member : {"bundleDependencies", "bundledDependencies"}) {
    auto raw = m.Raw.find(member);
    if (raw == m.Raw.end()) continue;
    zelk::Result<json::Document> doc = json::Parse(std::string_view(raw->second));
    if (!doc) continue;
    const json::Value& value = doc->Root();
    if (value.IsArray()) {
      for (const json::Value& item : value.Items()) {
        if (item.IsString()) names.emplace_back(item.String());
      }
    } else if (value.Bool()) {
      auto deps = m.Raw.find("dependencies");
      zelk::Result<json::Document> table =
          json::Parse(std::string_view(deps == m.Raw.end() ? std::string_view("{}") : std::string_view(deps->second)));
      if (table && table->Root().IsObject()) {
        for (const json::Member& dep : table->Root().Members()) names.emplace_back(dep.name);
      }
    }
  }
  return names;
}

// Links the executables of the bundled copies that the archive brought.
Status linkBundled(const manifest::Manifest& m, const std::string& modules) {
  for (const std::string& name : bundledNames(m)) {
    if (!checkInstalledName(name)) continue;
    std::string dir = platform::Join(modules, name);
    zelk::Result<platform::FileInfo> info = platform::Lstat(platform::Join(dir, "package.json"));
    if (!info) continue;  // not shipped after all
    ZELK_TRY(createBins(dir, modules, name, nullptr));
  }
  return Ok();
}

// Finishes or undoes what a killed install left, before anything reads the
// project: the journaled swap first, then every importer's own half-done
// swap and staging bases. The importers are the root and the workspace
// packages found on disk; a project whose workspaces cannot be read yet
// has its root recovered and the error left to resolution.
Status recoverImporters(const std::string& root) {
  std::vector<std::string> dirs{root};
  zelk::Result<workspace::Project> project = workspace::Discover(root);
  if (project) {
    for (const workspace::PackagePtr& pkg : project->Packages) dirs.push_back(pkg->Dir);
  }
  if (Status recovered = recoverProject(root, dirs); !recovered) {
    // A journal of workspace packages that cannot be found now is only
    // judged once the project reads again: its error comes first.
    if (!project) return project.error();
    return recovered;
  }
  for (const std::string& dir : dirs) {
    ZELK_TRY(recoverDirectory(platform::Join(dir, kModulesDir)));
    removeStaleBases(dir);
  }
  return Ok();
}

}  // namespace

std::string EncodeResult(const install::InstallResult& r) {
  json::WriteOptions options;
  options.indent = true;
  json::Writer w(options);
  w.BeginObject();
  w.Key("lockfileChanged");
  w.Bool(r.LockfileChanged);
  w.Key("lockfileWritten");
  w.Bool(r.LockfileWritten);
  w.Key("installed");
  w.Int(r.Installed);
  w.Key("workspaces");
  w.Int(r.Workspaces);
  w.Key("cacheHits");
  w.Int(r.CacheHits);
  w.Key("downloads");
  w.Int(r.Downloads);
  w.Key("scriptsRun");
  w.Int(r.ScriptsRun);
  w.Key("lockfileOnly");
  w.Bool(r.LockfileOnly);
  w.EndObject();
  return w.Take();
}

bool installState::providerRequired(const std::string& name, const childMap& siblings) const {
  for (const auto& [other, child] : siblings) {
    if (other == name || isWorkspace(child.resolution)) continue;
    auto pkg = file.Packages.find(child.resolution);
    if (pkg == file.Packages.end() || !pkg->second.PeerContext.contains(name)) continue;
    auto meta = pkg->second.PeerDependenciesMeta.find(name);
    if (meta == pkg->second.PeerDependenciesMeta.end() || !meta->second.Optional) return true;
  }
  return false;
}

void installState::dropCopy(const std::string& packageDir, const std::string& nodeModules,
                            const std::string& installedName) {
  std::erase_if(jobs, [&](const scriptJob& job) { return withinPath(packageDir, job.packageDir); });
  (void)removeBins(packageDir, nodeModules, installedName);
  (void)platform::RemoveAll(packageDir);
}

Status installState::placeChildren(const Context& ctx, const childMap& children, const std::string& nodeModules,
                                   const ancestryMap& ancestry, std::set<std::string>* created,
                                   const std::string& importerPath) {
  for (const auto& [name, child] : children) {
    bool peerRequired = providerRequired(name, children);
    Status placed = installResolution(ctx, name, child.resolution, nodeModules, ancestry, child.optional,
                                      peerRequired, created);
    if (!placed) {
      if (!child.optional || peerRequired || ctx.Done()) {
        if (created == nullptr) return placed;
        return Errorf("install importer %s dependency %s: %w", importerPath, name, placed.error());
      }
      // The name was checked before anything was placed under it.
      if (checkInstalledName(name)) dropCopy(platform::Join(nodeModules, name), nodeModules, name);
      continue;
    }
    if (created != nullptr) created->insert(name);
  }
  return Ok();
}

childMap installState::importerChildren(const std::string& path) const {
  childMap children = importerResolutions(file, path);
  if (path == lockfile::kRootImporter) {
    for (const auto& [key, ws] : file.Workspaces) {
      if (!children.contains(ws.Name)) {
        children[ws.Name] = {std::string(lockfile::kWorkspaceResolutionPrefix) + key, false};
      }
    }
  }
  return children;
}

void installState::countCopies(const childMap& children, const ancestryMap& ancestry) {
  for (const auto& [name, child] : children) {
    if (isWorkspace(child.resolution)) continue;
    if (auto nearest = ancestry.find(name); nearest != ancestry.end() && nearest->second == child.resolution) continue;
    auto found = file.Packages.find(child.resolution);
    if (found == file.Packages.end()) continue;
    ++copiesLeft[child.resolution];
    ancestryMap inner = ancestry;
    inner[name] = child.resolution;
    countCopies(packageResolutions(found->second), inner);
  }
}

Status installState::materializeImporter(const Context& ctx, const std::string& path, const std::string& stage) {
  std::set<std::string> created;
  ZELK_TRY(placeChildren(ctx, importerChildren(path), stage, {}, &created, path));
  return writeMarker(stage, created);
}

void installState::dropTemplates() {
  if (!templateBase.empty()) (void)platform::RemoveTree(templateBase, 2);
  templateBase.clear();
  templates.clear();
}

Status installState::unpack(const Context& ctx, const std::string& resolution, const lockfile::Package& pkg,
                            const std::string& target) {
  // The copies of this resolution that the walk makes after this one.
  int later = options.Sequential ? 0 : --copiesLeft[resolution];
  auto kept = templates.find(resolution);
  if (kept == templates.end()) {
    std::string bytes = ZELK_TRY(cache.artifact(ctx, resolution, pkg));
    if (later > 0) {
      // Unpacked once aside, copied for this and every later copy: a copy
      // in the stage may change or go before the later ones are made.
      if (!templateBase.empty()) {
        std::string aside = platform::Join(
            templateBase, std::to_string(std::distance(copiesLeft.begin(), copiesLeft.find(resolution))));
        if (platform::Mkdir(aside, 0755) && extractPackage(bytes, aside)) {
          kept = templates.emplace(resolution, aside).first;
        } else {
          // Unpacked where it belongs, the archive fails as it always does.
          (void)platform::RemoveAll(aside);
        }
      }
    }
    if (kept == templates.end()) {
      ZELK_TRY(platform::Mkdir(target, 0755));
      if (Status extracted = extractPackage(bytes, target); !extracted) {
        return Errorf("extract %s: %w", resolution, extracted.error());
      }
      return Ok();
    }
  } else {
    // What reading the archive from the cache again would have counted.
    ++cache.CacheHits;
  }
  if (later <= 0) {
    // The last copy takes the unpacked archive itself.
    std::string aside = kept->second;
    templates.erase(kept);
    if (platform::Rename(aside, target)) return Ok();
    ZELK_TRY(platform::Mkdir(target, 0755));
    Status copied = clonePackage(aside, target);
    (void)platform::RemoveAll(aside);
    if (!copied) return Errorf("extract %s: %w", resolution, copied.error());
    return Ok();
  }
  ZELK_TRY(platform::Mkdir(target, 0755));
  if (Status copied = clonePackage(kept->second, target); !copied) {
    return Errorf("extract %s: %w", resolution, copied.error());
  }
  return Ok();
}

Status installState::installResolution(const Context& ctx, const std::string& name, const std::string& resolution,
                                       const std::string& nodeModules, const ancestryMap& ancestry, bool optional,
                                       bool peerRequired, std::set<std::string>* created) {
  if (ctx.Done()) return ctx.Err();
  ZELK_TRY(checkInstalledName(name));
  // Node finds the nearest enclosing copy of the name: only when that copy
  // is this very resolution can the place stay empty.
  if (auto nearest = ancestry.find(name); nearest != ancestry.end() && nearest->second == resolution) return Ok();
  ancestryMap inner = ancestry;
  inner[name] = resolution;

  const std::string target = platform::Join(nodeModules, name);
  ZELK_TRY(safeMkdirAll(nodeModules, platform::Dir(target)));
  if (Status removed = platform::RemoveAll(target); !removed) {
    return Errorf("remove previous package path %s: %w", name, removed.error());
  }

  if (isWorkspace(resolution)) {
    std::string dir = platform::Join(root, resolution.substr(lockfile::kWorkspaceResolutionPrefix.size()));
    ZELK_TRY(platform::Symlink(dir, target));
    ++result.Workspaces;
    return createBins(dir, nodeModules, name, created, manifestRules::project);
  }

  auto found = file.Packages.find(resolution);
  if (found == file.Packages.end()) return Errorf("lockfile package %q is missing", resolution);
  const lockfile::Package& pkg = found->second;
  ZELK_TRY(unpack(ctx, resolution, pkg, target));
  zelk::Result<manifest::ManifestPtr> m = manifest::ReadInstalled(platform::Join(target, "package.json"));
  if (!m) return Errorf("validate %s package manifest: %w", resolution, m.error());
  auto raw = (*m)->Raw.find("version");
  bool hasVersion = raw != (*m)->Raw.end();
  std::string version;
  if ((*m)->Version) {
    version = (*m)->Version->String();
  } else if (hasVersion && raw->second.size() >= 2) {
    version = raw->second.substr(1, raw->second.size() - 2);  // a string that is no version, as written
  }
  if ((*m)->Name != pkg.Name || !hasVersion || version != pkg.Version) {
    return Errorf("package %s archive manifest is %s@%v, expected %s@%s", resolution, (*m)->Name,
                  hasVersion ? version : std::string("<nil>"), pkg.Name, pkg.Version);
  }
  ++result.Installed;

  ZELK_TRY(placeChildren(ctx, packageResolutions(pkg), platform::Join(target, kModulesDir), inner, nullptr, ""));
  ZELK_TRY(linkBundled(**m, platform::Join(target, kModulesDir)));
  ZELK_TRY(createBins(target, nodeModules, name, created));
  if (!options.IgnoreScripts && installer.Lifecycle != nullptr &&
      manifest::ScriptsAllowed(*rootManifest, pkg.Name, pkg.Version)) {
    jobs.push_back({target, nodeModules, name, pkg.Name, optional, peerRequired,
                    options.Sandbox && manifest::ScriptsConfined(*rootManifest, pkg.Name, pkg.Version)});
  }
  return Ok();
}

zelk::Result<InstallResult> Installer::Install(const Context& ctx, const Options& options) {
  if (ctx.Done()) return ctx.Err();
  if (Resolver == nullptr) return NewError("dependency resolver is not configured");
  installState s{*this, options, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  s.root = ZELK_TRY(platform::Abs(options.Dir.empty() ? std::string(".") : options.Dir));
  s.options.Dir = s.root;
  if (s.options.WorkingDir.empty()) s.options.WorkingDir = s.root;
  if (s.options.CacheDir.empty()) s.options.CacheDir = defaultCacheDir(s.root);

  // Held from recovery to the end, so that resolution, the lockfile and
  // the trees are this install's alone; a later failure or a lockfile-only
  // run never leaves an importer without its tree.
  projectLock lock = ZELK_TRY(projectLock::Acquire(ctx, s.root, Output));
  ZELK_TRY(recoverImporters(s.root));

  resolve::Options ro;
  ro.Dir = s.root;
  ro.Mode = options.Mode;
  ro.OS = options.OS;
  ro.CPU = options.CPU;
  ro.Libc = options.Libc;
  ro.Prefetch = options.Sequential ? 0 : kMetadataPrefetch;
  ro.MinimumReleaseAge = options.MinimumReleaseAge;
  // An archive in the cache was checked against the registry when it came
  // in; offline, nothing new can come in.
  ro.Verified = [&](const lockfile::Package& pkg) {
    return options.Offline ||
           platform::Lstat(platform::Join(s.options.CacheDir, cacheFileName(pkg.Resolved, pkg.Integrity))).has_value();
  };
  resolve::Resolved resolved = ZELK_TRY(Resolver->Resolve(ctx, ro));
  if (Output != nullptr) {
    for (const std::string& warning : resolved.Warnings) (void)Fprintf(*Output, "zelk: warning: %s\n", warning);
  }
  s.result.LockfileChanged = resolved.Changed;
  s.result.LockfileWritten = resolved.Written;
  if (options.Mode == resolve::Mode::LockfileOnly) {
    s.result.LockfileOnly = true;
    return s.result;
  }
  s.file = std::move(resolved.File);
  s.rootManifest = ZELK_TRY(manifest::Read(platform::Join(s.root, "package.json")));
  s.cache.Dir = s.options.CacheDir;
  s.cache.Offline = options.Offline;
  s.cache.Fetcher = Downloader;
  std::unique_ptr<artifactPrefetch> prefetch = startPrefetch(ctx, s.options, s.cache, s.file);
  s.cache.Prefetch = prefetch.get();

  {
    transaction tx(s.root, options.Sequential);
    if (!options.Sequential) {
      for (const auto& [path, importer] : s.file.Importers) s.countCopies(s.importerChildren(path), {});
    }
    struct dropOnExit {
      installState& s;
      ~dropOnExit() { s.dropTemplates(); }
    } templates{s};
    for (const auto& [path, importer] : s.file.Importers) {
      std::string dir = path == lockfile::kRootImporter ? s.root : platform::Join(s.root, path);
      std::string stage = ZELK_TRY(tx.Stage(ctx, dir));
      if (!options.Sequential && s.templateBase.empty()) {
        // Beside the first stage, in a staging base: gone with it whatever
        // happens, and in no tree that a later importer cleans up.
        std::string base = platform::Join(platform::Dir(stage), "unpacked");
        if (platform::Mkdir(base, 0755)) s.templateBase = base;
      }
      ZELK_TRY(s.materializeImporter(ctx, path, stage));
    }
    s.dropTemplates();
    ZELK_TRY(s.runLifecycleJobs(ctx));
    ZELK_TRY(tx.Activate(ctx));
  }
  s.result.CacheHits = s.cache.CacheHits;
  s.result.Downloads = s.cache.Downloads;
  return s.result;
}

}  // namespace zelk::install
