/*
 * Turns a resolved lockfile into the node_modules trees of every importer. Materialize sets up an
 * installState with the target platform and effective hoisting, builds a plan, and marks
 * platform-unsupported packages failed. It then hashes everything that shapes the trees and
 * returns early when each importer's marker already records that hash. Otherwise a transaction
 * stages each importer's node_modules. The hoisted layout goes through placeFlat and finishFlat.
 * The isolated one places each package from the store under the hidden directory, spreads failures
 * to dependents, links packages, hoisted names and importers, drops failed directories, and runs
 * lifecycle jobs before the stage is activated. Link texts are written for the paths the stage has
 * once live.
 */
#include "install/installer.h"

#include "base/format.h"
#include "base/io.h"
#include "install/internal/bins.h"
#include "install/journal.h"
#include "install/lock.h"
#include "install/managed.h"
#include "install/internal/prefetch.h"
#include "install/internal/state.h"
#include "install/internal/transaction.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/tree.h"
#include "resolve/platform.h"
#include "semver/version.h"
#include "specifier/specifier.h"
#include "store/extract.h"
#include "store/paths.h"
#include "store/store.h"
#include <algorithm>
#include <set>

namespace zelk::install {

// A name that would become a special path (".bin", "..") once joined onto
// node_modules is refused before any path is built from it.
Status checkInstalledName(std::string_view name) {
  // For a scoped name only the part after the slash is checked for a leading period, so "@s/.bin"
  // is refused; "@s" with no slash leaves an empty part and is left to ValidatePackageName.
  std::string_view part = name;
  if (part.starts_with('@')) {
    size_t slash = part.find('/');
    part = slash == std::string_view::npos ? std::string_view() : part.substr(slash + 1);
  }
  if (part.starts_with('.')) return Errorf("invalid package name %q: name cannot start with a period", name);
  if (Error err = specifier::ValidatePackageName(name).error(); !err.ok()) return Errorf("invalid package name %q: %w", name, err);
  return Ok();
}

namespace {

bool isWorkspace(std::string_view resolution) { return resolution.starts_with(lockfile::kWorkspaceResolutionPrefix); }

// The dependencies a package ships in its own node_modules, as its
// manifest names them: a list of names, or true for every dependency.
std::vector<std::string> bundledNames(const manifest::Manifest& m) {
  // Both spellings are read and their names appended, so a name listed under both appears twice.
  std::vector<std::string> names;
  for (std::string_view member : {"bundleDependencies", "bundledDependencies"}) {
    auto raw = m.Raw.find(member);
    if (raw == m.Raw.end()) continue;
    Result<json::Document> doc = json::Parse(std::string_view(raw->second));
    // A member whose raw text does not parse is ignored rather than failing the install.
    if (!doc.ok()) continue;
    const json::Value& value = doc->Root();
    if (value.IsArray()) {
      for (const json::Value& item : value.Items()) {
        if (item.IsString()) names.emplace_back(item.String());
      }
    } else if (value.Bool()) {
      auto deps = m.Raw.find("dependencies");
      Result<json::Document> table =
          json::Parse(std::string_view(deps == m.Raw.end() ? std::string_view("{}") : std::string_view(deps->second)));
      if (table.ok() && table->Root().IsObject()) {
        for (const json::Member& dep : table->Root().Members()) names.emplace_back(dep.name);
      }
    }
  }
  return names;
}

// Links the executables of the bundled copies that the archive brought.
Status linkBundled(const manifest::Manifest& m, const std::string& modules, std::set<std::string>& warnings) {
  // A bundled name that fails checkInstalledName is skipped silently, so no path is built from it.
  for (const std::string& name : bundledNames(m)) {
    if (!checkInstalledName(name).ok()) continue;
    std::string dir = platform::Join(modules, name);
    Result<platform::FileInfo> info = platform::Lstat(platform::Join(dir, "package.json"));
    if (!info.ok()) continue;  // not shipped after all
    // A null set of created names, and warnings are collected by the caller.
    ZELK_TRY(createBins(dir, modules, name, nullptr, manifestRules::installed, &warnings));
  }
  return Ok();
}

}  // namespace

// Indented JSON with a fixed key order; the Added and Removed counts are not written.
std::string EncodeResult(const install::InstallResult& r) {
  json::WriteOptions options;
  options.indent = true;
  json::Writer w(options);
  w.BeginObject();
  w.Key("lockfileChanged").Bool(r.LockfileChanged);
  w.Key("lockfileWritten").Bool(r.LockfileWritten);
  w.Key("installed").Int(r.Installed);
  w.Key("workspaces").Int(r.Workspaces);
  w.Key("cacheHits").Int(r.CacheHits);
  w.Key("downloads").Int(r.Downloads);
  w.Key("scriptsRun").Int(r.ScriptsRun);
  w.Key("lockfileOnly").Bool(r.LockfileOnly);
  w.Key("upToDate").Bool(r.UpToDate);
  w.EndObject();
  return w.Take();
}

std::string installState::packageDir(size_t i) const {
  // The hoisted layout may hold no copy of a package, and then the result is an empty string;
  // otherwise it is the first copy's directory.
  if (hoisted()) return copies.size() > i && !copies[i].empty() ? nodeDir(copies[i].front()) : std::string();
  const plannedPackage& p = plan.packages[i];
  // In the isolated layout a package lies at placedRoot/<dir>/node_modules/<name>, inside the
  // stage.
  return platform::Join({placedRoot, p.dir, std::string(kModulesDir), p.pkg->Name});
}

std::vector<std::string> installState::packageDirs(size_t i) const {
  // Hoisted packages can have several copies or none; isolated ones have exactly one directory.
  if (!hoisted()) return {packageDir(i)};
  std::vector<std::string> dirs;
  if (copies.size() > i) {
    for (size_t node : copies[i]) dirs.push_back(nodeDir(node));
  }
  return dirs;
}

bool installState::runsScripts(const lockfile::Package& pkg) const {
  // Scripts run only when not ignored, when a lifecycle runner exists and when the package is
  // approved.
  return !options.IgnoreScripts && installer.Lifecycle != nullptr &&
         scriptsApproved(pkg);
}

Status installState::placePackage(const Context& ctx, size_t i, const std::string& target) {
  // Cancellation is checked before any directory is made.
  if (ctx.Done()) return ctx.Err();
  const plannedPackage& p = plan.packages[i];
  const lockfile::Package& pkg = *p.pkg;
  ZELK_TRY(checkInstalledName(pkg.Name));
  // The hoisted layout makes the way down to target itself.
  ZELK_TRY(safeMkdirAll(hoisted() ? platform::Dir(target) : placedRoot, platform::Dir(target)));
  ZELK_TRY(platform::Mkdir(target, 0755));
  // A package whose scripts run gets files of its own: they may change them.
  const store::fillMode mode = options.Copy || runsScripts(pkg) ? store::fillMode::copy : store::fillMode::share;
  // The store lives under the cache directory and refuses unpacked contents above MaxUnpackedSize.
  const store::packageStore store{platform::Join(options.CacheDir, store::kStoreDir), options.MaxUnpackedSize};
  // place reports whether the store already held the integrity; false means the archive must be
  // fetched.
  bool placed = ZELK_TRY(store.place(pkg.Integrity, target, mode));
  if (placed) {
    ++cache.CacheHits;  // stored from a verified archive, which is not read again
  } else {
    // The archive comes from the cache, which may download it or build it from a source.
    std::string bytes = ZELK_TRY(cache.artifact(ctx, p.key, pkg));
    // A failed store write is not yet fatal: its error only decides below whether extraction is
    // tried.
    Status stored = store.add(pkg.Integrity, bytes);
    if (stored.ok()) placed = ZELK_TRY(store.place(pkg.Integrity, target, mode));
    if (!placed) {
      // Without a store entry (none could be written), straight from the
      // archive; one too big for the store is as big here.
      Status extracted = As<store::UnpackedSizeError>(stored.error()) != nullptr
                             ? stored
                             : store::extractPackage(bytes, target, options.MaxUnpackedSize);
      if (!extracted.ok()) return Errorf("extract %s: %w", p.key, extracted.error());
    }
  }
  // The manifest is read back from the placed files, so the check below applies to what is on
  // disk.
  Result<manifest::ManifestPtr> m = manifest::ReadInstalled(platform::Join(target, "package.json"), "package.json");
  if (!m.ok()) return Errorf("validate %s package manifest: %w", p.key, m.error());
  auto raw = (*m)->Raw.find("version");
  bool hasVersion = raw != (*m)->Raw.end();
  std::string version;
  if ((*m)->Version) {
    version = (*m)->Version->String();
  } else if (hasVersion && raw->second.size() >= 2) {
    version = raw->second.substr(1, raw->second.size() - 2);  // a string that is no version, as written
  }
  // Build metadata takes no part: archives write "1.2.3+sha" where the
  // registry's document says "1.2.3".
  Result<semver::Version> locked = semver::ParseVersion(pkg.Version);
  bool sameVersion = version == pkg.Version ||
                     ((*m)->Version && locked.ok() && (*m)->Version->Compare(*locked) == 0);
  // A wrong name, a missing version or a different version all fail the package, naming the key it
  // was expected to be.
  if ((*m)->Name != pkg.Name || !hasVersion || !sameVersion) {
    return Errorf("package %s archive manifest is %s@%v, expected %s@%s", p.key, (*m)->Name,
                  hasVersion ? version : std::string("<nil>"), pkg.Name, pkg.Version);
  }
  // Counted before bundled executables are linked, so a package whose bundled links fail is still
  // counted.
  ++result.Installed;
  // Bundled copies stay inside the package, where its own lookup finds
  // them first; their executables go beside them.
  return linkBundled(**m, platform::Join(target, kModulesDir), warnings);
}

// Whether a link's package cannot be gone without.
bool required(const planLink& link) { return !link.optional || link.peerRequired; }

// Whether a link's package can be placed: fails on a missing key or a bad name.
Status checkLink(const planLink& link) {
  ZELK_TRY(checkInstalledName(link.name));
  // Directory links lead to a path, not a package, so only package links need a target.
  if (!isDirectoryLink(link.resolution) && link.target == kNoPackage) {
    return Errorf("lockfile package %q is missing", link.resolution);
  }
  return Ok();
}

// Replaces whatever is at nodeModules/name with a link whose text is text.
Status placeLink(const std::string& nodeModules, const std::string& name, const std::string& text) {
  const std::string at = platform::Join(nodeModules, name);
  // Creates parent directories for scoped names, so "@s/x" gets nodeModules/@s first.
  ZELK_TRY(safeMkdirAll(nodeModules, platform::Dir(at)));
  // Symlink does not replace an existing path, so whatever is there goes first.
  if (Status removed = platform::RemoveAll(at); !removed.ok()) {
    return Errorf("remove previous package path %s: %w", name, removed.error());
  }
  return platform::Symlink(text, at);
}

// Walks packages in dependenciesFirst order, so a failure recorded earlier in the loop can reach
// dependents later. Only the first failing required link is kept per package, and optional links
// that fail never fail their dependent. Example: if a requires b and b failed, a takes b's error.
void installState::spreadFailures() {
  for (size_t i : plan.dependenciesFirst) {
    if (!failures[i].ok()) continue;
    for (const planLink& link : plan.packages[i].links) {
      Error err = checkLink(link).error();
      if (err.ok() && link.target != kNoPackage) err = failures[link.target];
      if (!err.ok() && required(link)) {
        failures[i] = err;
        break;
      }
    }
  }
}

Status installState::linkPackage(size_t i) {
  const plannedPackage& p = plan.packages[i];
  const std::string nodeModules = platform::Join({placedRoot, p.dir, std::string(kModulesDir)});
  for (const planLink& link : p.links) {
    // The package itself holds its own name.
    if (link.name == p.pkg->Name || !checkLink(link).ok()) continue;
    if (isDirectoryLink(link.resolution)) {
      // The text leads from where the package lies once the stage is live.
      const std::string liveModules = platform::Join({placedLive(), p.dir, std::string(kModulesDir)});
      ZELK_TRY(placeLink(nodeModules, link.name, ZELK_TRY(linkText(liveModules, link.name, link))));
      // Executables are linked from the directory's real location under the root.
      std::string dir = platform::Join(root, linkedDirectory(link.resolution));
      ZELK_TRY(createBins(dir, nodeModules, link.name, nullptr, manifestRules::project));
      continue;
    }
    // spreadFailures runs before linking, so a failed target reached here is on a link that is not
    // required, and it is simply left out.
    if (!failures[link.target].ok()) continue;
    std::string dir = packageDir(link.target);
    // Both ends lie under placedRoot, so the relative text stays right when the stage becomes
    // live.
    std::string text = ZELK_TRY(platform::Rel(platform::Dir(platform::Join(nodeModules, link.name)), dir));
    ZELK_TRY(placeLink(nodeModules, link.name, text));
    // Executables go beside the link, in this package's own node_modules.
    ZELK_TRY(createBins(dir, nodeModules, link.name, nullptr, manifestRules::installed, &warnings));
  }
  return Ok();
}

Status installState::linkHoisted() {
  auto usable = [&](size_t i) { return failures[i].ok(); };
  // Private hoisting is chosen only when enabled; public hoisting always is, and both skip failed
  // packages.
  if (options.Hoist.Hidden) hidden = chooseHoisted(plan, options.Hoist.Patterns, usable);
  exposed = chooseHoisted(plan, options.Hoist.PublicPatterns, usable);
  // What the root declares keeps its place.
  for (const plannedImporter& importer : plan.importers) {
    if (importer.path != lockfile::kRootImporter) continue;
    // Removes every publicly hoisted name the root lists among its own links.
    std::erase_if(exposed, [&](const hoistedLink& h) {
      return std::any_of(importer.links.begin(), importer.links.end(), [&](const planLink& l) { return l.name == h.name; });
    });
  }
  const std::string nodeModules = platform::Join(placedRoot, kModulesDir);
  // Private hoisting links sit in the hidden directory's own node_modules, relative to the
  // package's directory. Public ones are linked later by linkImporter.
  for (const hoistedLink& link : hidden) {
    std::string dir = packageDir(link.package);
    std::string text = ZELK_TRY(platform::Rel(platform::Dir(platform::Join(nodeModules, link.name)), dir));
    ZELK_TRY(placeLink(nodeModules, link.name, text));
  }
  return Ok();
}

Status installState::linkImporter(size_t index) {
  const plannedImporter& importer = plan.importers[index];
  const std::string& stage = stages[index];
  const std::string dir = lockfile::ImporterDir(root, importer.path);
  const std::string live = platform::Join(dir, kModulesDir);
  // Collects every name written to the stage, to be recorded in the marker.
  std::set<std::string> created;
  for (const planLink& link : importer.links) {
    // Runs as a lambda so that any failure, whatever its step, can be judged by whether the link
    // is required.
    Status linked = [&]() -> Status {
      ZELK_TRY(checkLink(link));
      if (isDirectoryLink(link.resolution)) {
        std::string ws = platform::Join(root, linkedDirectory(link.resolution));
        ZELK_TRY(placeLink(stage, link.name, ZELK_TRY(linkText(live, link.name, link))));
        // Only workspace links are counted, not other directory links.
        if (isWorkspace(link.resolution)) ++result.Workspaces;
        return createBins(ws, stage, link.name, &created, manifestRules::project);
      }
      // A failed target reports its own error, so a required link to it fails the importer with
      // the cause.
      if (!failures[link.target].ok()) return failures[link.target];
      ZELK_TRY(placeLink(stage, link.name, ZELK_TRY(linkText(live, link.name, link))));
      return createBins(packageDir(link.target), stage, link.name, &created, manifestRules::installed, &warnings);
    }();
    if (!linked.ok()) {
      if (required(link)) return Errorf("install importer %s dependency %s: %w", importer.path, link.name, linked.error());
      // An optional link that failed leaves nothing behind in the stage, but no path is built from
      // a name that fails validation.
      if (!checkInstalledName(link.name).ok()) continue;
      (void)platform::RemoveAll(platform::Join(stage, link.name));
      continue;
    }
    created.insert(link.name);
  }
  if (importer.path == lockfile::kRootImporter) {
    // The hidden directory is recorded like any link, so upToDate checks it exists.
    created.insert(std::string(kPlacedDir));
    // The publicly hoisted packages (none of a name the root declares).
    for (const hoistedLink& link : exposed) {
      // These link from the root's node_modules to the package's live directory under the hidden
      // one.
      ZELK_TRY(placeLink(stage, link.name, ZELK_TRY(linkText(live, link.name, link.package))));
      created.insert(link.name);
    }
  }
  // The marker pairs the created names with treeDigest; upToDate reads both back.
  return writeMarker(stage, created, treeDigest);
}

void installState::dropPackage(size_t i) {
  // The hoisted layout keeps its own records of copies.
  if (hoisted()) return dropFlatPackage(i);
  const plannedPackage& p = plan.packages[i];
  // Every package still placed loses its link to i, and the executables that link brought. Errors
  // are ignored throughout, so dropping always runs to the end.
  for (size_t j = 0; j < plan.packages.size(); ++j) {
    if (!failures[j].ok()) continue;
    const std::string nodeModules = platform::Join({placedRoot, plan.packages[j].dir, std::string(kModulesDir)});
    for (const planLink& link : plan.packages[j].links) {
      if (link.target != i || link.name == plan.packages[j].pkg->Name) continue;
      (void)removeBins(packageDir(i), nodeModules, link.name);
      (void)platform::Remove(platform::Join(nodeModules, link.name));
    }
  }
  for (size_t k = 0; k < plan.importers.size(); ++k) {
    for (const planLink& link : plan.importers[k].links) {
      if (link.target != i) continue;
      (void)removeBins(packageDir(i), stages[k], link.name);
      (void)platform::Remove(platform::Join(stages[k], link.name));
    }
  }
  // Private hoisting links to i are removed from the hidden directory's node_modules.
  for (const hoistedLink& link : hidden) {
    if (link.package == i) (void)platform::Remove(platform::Join({placedRoot, std::string(kModulesDir), link.name}));
  }
  for (const hoistedLink& link : exposed) {
    // The root's stage is the one that holds placedRoot.
    if (link.package == i) (void)platform::Remove(platform::Join(platform::Dir(placedRoot), link.name));
  }
  (void)platform::RemoveAll(platform::Join(placedRoot, p.dir));
}

std::string installState::digestOfTree() const {
  // What shapes the trees besides the plan: the machine's platform, which packages
  // run their scripts, and whether every package has files of its own.
  std::string text = planDigest(plan) + "\n" + target.OS + "\n" + target.CPU + "\n" + target.Libc + "\n";
  text += options.IgnoreScripts || installer.Lifecycle == nullptr ? "no scripts\n" : "scripts\n";
  text += options.Copy ? "copies\n" : "shared\n";
  // Omit is included only when set, so the digest stays the same when nothing is omitted.
  if (options.Omit != 0) text += Sprintf("omitted %d\n", options.Omit);
  // Which packages are linked by name besides.
  text += options.Hoist.Hidden ? "hoist" : "no hoist";
  for (const std::string& pattern : options.Hoist.Patterns) text += " " + pattern;
  text += "\npublic hoist";
  for (const std::string& pattern : options.Hoist.PublicPatterns) text += " " + pattern;
  text += "\n";
  if (hoisted()) text += "hoisted layout\n";
  // The key of every approved package, since approval decides whether its files are copies and
  // whether its scripts run.
  for (const plannedPackage& p : plan.packages) {
    if (scriptsApproved(*p.pkg)) text += p.key + "\n";
  }
  // Hashed with SHA-256 and written as "sha256-" followed by base64.
  return "sha256-" + platform::EncodeBase64(platform::SHA256(text));
}

void installState::countChanges() {
  // Counts packages added and removed since the previous tree.
  std::set<std::string> before;
  if (hoisted()) {
    // Packages by name@version, as the previous hoisted tree recorded them.
    before = recordedPackages(platform::Join(root, kModulesDir));
    std::set<std::string> now;
    // Compared by name@version as a set, so copies of one version count once. Example: before
    // {a@1, b@1}, now {a@1, c@1} gives Added 1, Removed 1.
    for (const plannedPackage& p : plan.packages) now.insert(p.pkg->Name + "@" + p.pkg->Version);
    for (const std::string& p : now) result.Added += before.erase(p) == 0 ? 1 : 0;
    result.Removed = static_cast<int64_t>(before.size());
    return;
  }
  // The previous isolated tree is read from the live hidden directory, one entry per package dir;
  // dot names and its own node_modules are not packages. A missing directory counts as empty.
  if (Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(placedLive()); entries.ok()) {
    for (const platform::DirEntry& e : *entries) {
      if (!e.Name.starts_with(".") && e.Name != kModulesDir) before.insert(e.Name);
    }
  }
  // Each planned dir not found before is added; what is left over was removed.
  for (const plannedPackage& p : plan.packages) result.Added += before.erase(p.dir) == 0 ? 1 : 0;
  result.Removed = static_cast<int64_t>(before.size());
}

std::string installState::placedLive() const {
  // root/node_modules/<hidden directory>, where the root's stage ends up after activation.
  return platform::Join({root, std::string(kModulesDir), std::string(kPlacedDir)});
}

Result<std::string> installState::linkText(const std::string& live, const std::string& name,
                                           const planLink& link) const {
  // A directory link leads to root/<dir>, relative to the parent of the link in the live tree.
  if (!isDirectoryLink(link.resolution)) return linkText(live, name, link.target);
  return platform::Rel(platform::Dir(platform::Join(live, name)), platform::Join(root, linkedDirectory(link.resolution)));
}

Result<std::string> installState::linkText(const std::string& live, const std::string& name, size_t package) const {
  // The text leads from the live tree to the live .zelk, which the root's
  // stage becomes in the same swap.
  const plannedPackage& p = plan.packages[package];
  // The package's live location under the hidden directory.
  std::string to = platform::Join({placedLive(), p.dir, std::string(kModulesDir), p.pkg->Name});
  return platform::Rel(platform::Dir(platform::Join(live, name)), to);
}

bool installState::upToDate() const {
  // Every importer's live node_modules must be a directory whose marker records the current
  // treeDigest.
  for (const plannedImporter& importer : plan.importers) {
    const std::string dir = lockfile::ImporterDir(root, importer.path);
    const std::string live = platform::Join(dir, kModulesDir);
    Result<platform::FileInfo> info = platform::Lstat(live);
    if (!info.ok() || !info->IsDir()) return false;
    std::optional<markerContent> marker = readMarkerContent(live);
    if (!marker || marker->plan != treeDigest) return false;
    std::set<std::string_view> listed;
    for (const std::string& path : marker->paths) {
      std::string at = platform::Join(live, path);
      // A recorded path that lies outside the tree or no longer exists makes the tree stale;
      // withinPath keeps a marker from pointing elsewhere.
      if (!store::withinPath(live, at) || !platform::Lstat(at).ok()) return false;
      listed.insert(path);
    }
    // A link another tool (or a copy of the project) left leads elsewhere:
    // each dependency's link must read as this install writes it. The
    // hidden directory must be one, not a link into another tree.
    // The hoisted layout has no hidden directory, and places copies of
    // packages where the isolated one places links.
    if (importer.path == lockfile::kRootImporter && !hoisted()) {
      info = platform::Lstat(platform::Join(live, kPlacedDir));
      if (!info.ok() || !info->IsDir()) return false;
    }
    for (const planLink& link : importer.links) {
      // Only links the marker lists are compared; in the hoisted layout only directory links are
      // links at all.
      if (!listed.contains(link.name) || (hoisted() && !isDirectoryLink(link.resolution))) continue;
      // The hoisted layout links directories by their absolute path.
      Result<std::string> want = hoisted() ? platform::Join(root, linkedDirectory(link.resolution))
                                           : linkText(live, link.name, link);
      Result<std::string> text = platform::Readlink(platform::Join(live, link.name));
      // A link whose expected text cannot be built or that cannot be read counts as stale too.
      if (!want.ok() || !text.ok() || *text != *want) return false;
    }
  }
  return true;
}

Result<InstallResult> Installer::Materialize(const Context& ctx, const std::string& root,
                                             const resolve::Resolved& resolved, const Options& options,
                                             bool mayBeCurrent) {
  if (ctx.Done()) return ctx.Err();
  // All other state starts empty.
  installState s{*this, options, root, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  s.target.OS = options.OS;
  s.target.CPU = options.CPU;
  s.target.Libc = options.Libc;
  resolve::normalizePlatform(s.target);
  // Hoisting and the node linker are read from the project's manifest before approvals may replace
  // rootManifest below.
  s.rootManifest = s.projectManifest = resolved.Project->Manifest;
  s.options.Hoist = effectiveHoisting(options.Hoist, *s.rootManifest);
  if (s.rootManifest->NodeLinker) {
    // Any value other than "hoisted" selects the isolated layout.
    s.options.Layout = *s.rootManifest->NodeLinker == "hoisted" ? Layout::Hoisted : Layout::Isolated;
  }
  ZELK_TRY(checkHoisting(s.options.Hoist));
  if (options.Approvals) s.rootManifest = options.Approvals;
  // The callback returns a reason for each package the target cannot run; an empty reason means
  // supported.
  s.plan = makePlan(resolved.File, options.Omit, [&target = s.target](const lockfile::Package& pkg) {
    return resolve::PlatformSupports(pkg, target).Reason;
  });
  // One entry per package, ok until something fails it.
  s.failures.assign(s.plan.packages.size(), Error());
  for (size_t i = 0; i < s.plan.packages.size(); ++i) {
    if (!s.plan.packages[i].unsupported.empty()) s.failures[i] = Errorf("incompatible platform: %s", s.plan.packages[i].unsupported);
  }
  // A local directory that the lockfile records but that does not exist
  // cannot be placed.
  for (const plannedImporter& importer : s.plan.importers) {
    for (const planLink& link : importer.links) {
      // Only "link:" directories that are required are checked; a missing one stops the install
      // before anything is written.
      if (!link.resolution.starts_with(lockfile::kLinkResolutionPrefix) || !required(link)) continue;
      std::string_view dir = linkedDirectory(link.resolution);
      if (!platform::Stat(platform::Join(root, dir)).ok()) {
        return Errorf("install importer %s dependency %s: local directory %s does not exist", importer.path, link.name, dir);
      }
    }
  }
  // The digest is needed by countChanges, by upToDate and by every marker written later.
  s.treeDigest = s.digestOfTree();
  s.countChanges();
  if (mayBeCurrent && s.upToDate()) {
    s.result.UpToDate = true;
    // Counts are reset because the tree is left as it was; every planned package is reported
    // installed.
    s.result.Added = s.result.Removed = 0;
    s.result.Installed = static_cast<int64_t>(s.plan.packages.size());
    for (const plannedImporter& importer : s.plan.importers) {
      for (const planLink& link : importer.links) s.result.Workspaces += isWorkspace(link.resolution) ? 1 : 0;
    }
    return s.result;
  }
  s.cache.Dir = options.CacheDir;
  s.cache.Offline = options.Offline;
  s.cache.Fetcher = &Downloader;
  if (Sources != nullptr) {
    // Captures the source provider and the root by value, so the callback does not depend on s.
    s.cache.FromSource = [sources = Sources, root = s.root](const Context& c, const lockfile::Package& pkg) {
      return sources->Archive(c, pkg, root);
    };
  }
  std::unique_ptr<prefetchingDownloader> prefetch;
  if (!options.Offline) {
    // When no prefetcher is started, the plain downloader stays in use.
    prefetch = startPrefetch(ctx, Downloader, s.cache.Dir, s.plan, options.Parallelism);
    if (prefetch) s.cache.Fetcher = prefetch.get();
  }

  {
    transaction tx(s.root, options.Parallelism.RemovalWorkers, options.CopyWholeStage, options.FreshTrees);
    for (const plannedImporter& importer : s.plan.importers) {
      std::string dir = lockfile::ImporterDir(s.root, importer.path);
      // Stages are pushed in importer order, so stages[k] belongs to plan.importers[k].
      s.stages.push_back(ZELK_TRY(tx.Stage(ctx, dir)));
      if (importer.path == lockfile::kRootImporter) s.placedRoot = platform::Join(s.stages.back(), kPlacedDir);
    }
    if (s.placedRoot.empty()) return NewError("lockfile has no root importer");
    if (s.hoisted()) {
      ZELK_TRY(s.placeFlat(ctx));
      ZELK_TRY(s.runLifecycleJobs(ctx));
      ZELK_TRY(s.finishFlat());
      ZELK_TRY(tx.Activate(ctx));
      return s.finish();
    }
    // What an earlier tool left under the name is replaced whole.
    if (Status removed = platform::RemoveAll(s.placedRoot); !removed.ok()) {
      return Errorf("remove previous package path %s: %w", kPlacedDir, removed.error());
    }
    ZELK_TRY(platform::Mkdir(s.placedRoot, 0755));
    beginStage(Progress, Stage::Fetching, s.plan.packages.size());
    for (size_t i = 0; i < s.plan.packages.size(); ++i) {
      // A package already failed keeps its failure and is not placed.
      Status placed = s.failures[i].ok() ? s.placePackage(ctx, i, s.packageDir(i)) : Status(s.failures[i]);
      if (!placed.ok()) {
        // Cancellation stops the whole install rather than failing one package.
        if (ctx.Done()) return ctx.Err();
        s.failures[i] = placed.error();
      }
      stepDone(Progress);
    }
    // Failures found while placing must reach dependents before linking skips them.
    s.spreadFailures();
    beginStage(Progress, Stage::Linking, s.plan.packages.size() + s.plan.importers.size());
    for (size_t i = 0; i < s.plan.packages.size(); ++i) {
      if (s.failures[i].ok()) ZELK_TRY(s.linkPackage(i));
      stepDone(Progress);
    }
    // Runs before linkImporter, which links the exposed names it chooses.
    ZELK_TRY(s.linkHoisted());
    for (size_t k = 0; k < s.plan.importers.size(); ++k) {
      ZELK_TRY(s.linkImporter(k));
      stepDone(Progress);
    }
    for (size_t i = 0; i < s.plan.packages.size(); ++i) {
      // A failed package's directory, even partly written, is removed from the stage before
      // activation.
      if (!s.failures[i].ok()) (void)platform::RemoveAll(platform::Join(s.placedRoot, s.plan.packages[i].dir));
    }
    // Scripts run once every link is in place, while the tree is still staged.
    ZELK_TRY(s.runLifecycleJobs(ctx));
    ZELK_TRY(tx.Activate(ctx));
  }
  return s.finish();
}

InstallResult installState::finish() {
  if (installer.Output != nullptr) {
    // Warnings come from a set, so each prints once and in sorted order; without an Output they
    // are dropped.
    for (const std::string& warning : warnings) (void)Fprintf(*installer.Output, "zelk: warning: %s\n", warning);
  }
  // Cache counters are copied last, after all placing and prefetching.
  result.CacheHits = cache.CacheHits;
  result.Downloads = cache.Downloads;
  return result;
}

}  // namespace zelk::install
