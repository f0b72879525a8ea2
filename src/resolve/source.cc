// Dependencies that do not come from the registry: local directories,
// linked in place, and packages whose archives come from a URL, a local
// file, a local directory outside the root or a git repository.

#include <set>

#include "base/format.h"
#include "json/parse.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "resolve/internal/extensions.h"
#include "resolve/internal/graph.h"
#include "resolve/local.h"
#include "resolve/platform.h"

namespace zelk::resolve {

namespace {

// Directory and link specifiers both name a local directory; a local tarball is not counted here,
// so callers that also mean tarballs test for it separately.
bool isDirectoryKind(specifier::Kind kind) { return kind == specifier::KindDirectory || kind == specifier::KindLink; }

// The path is expected already cleaned and relative, so only ".." itself or a "../" prefix leaves
// the root: "../lib" is outside, while "..lib" is a name inside it.
bool isOutside(std::string_view path) { return path == ".." || path.starts_with("../"); }

}  // namespace

// Only "~" and "~/..." expand against home, so "~user/x" is joined to dir like any other relative
// path. Absolute paths are cleaned, relative ones are joined to the declaring directory, and the
// result is made relative to root. Example: root /r, dir /r/pkgs/a, path "../b" gives /r/pkgs/b
// and then "pkgs/b".
Result<std::string> localTarget(const std::string& root, const std::string& dir, std::string_view path,
                                std::string_view home) {
  std::string absolute;
  if (path == "~" || path.starts_with("~/")) {
    if (home.empty()) return Errorf("local path %q: HOME is not set", path);
    absolute = platform::Join(home, path.substr(1));
  } else if (platform::IsAbs(path)) {
    absolute = platform::Clean(path);
  } else {
    absolute = platform::Join(dir, path);
  }
  auto rel = platform::Rel(root, absolute);
  if (!rel.ok()) return Errorf("local path %q: %w", path, rel.error());
  return platform::Clean(*rel);
}

// A package from a non-registry source gets the lockfile's source descriptor appended in
// parentheses, so it cannot share a base ID with a registry package that has the same name and
// version unless the descriptors match.
std::string selectionBase(const selection& chosen) {
  std::string base = packageBaseID(chosen.actualName, chosen.versionText);
  if (chosen.source) {
    base += "(" + lockfile::SourceDescriptor(chosen.source->Source, chosen.source->Resolved, chosen.source->Commit) +
            ")";
  }
  return base;
}

// This is a depth-first walk over the directory and link dependencies of the root and workspace
// manifests. Each distinct target inside the root is returned once with its manifest, and the
// manifests of those that exist are walked in turn. A target outside the root, or one matching a
// starting importer's key, is never returned. Any error from a path or a manifest read ends the
// whole walk.
Result<std::vector<std::pair<std::string, manifest::ManifestPtr>>> localImporters(
    const workspace::Project& project, std::string_view home, std::vector<std::string>* missing) {
  const std::string& root = project.Root;
  // Manifests still to read the declarations of: the root's and the
  // workspace packages', then each directory found.
  std::vector<std::pair<std::string, const manifest::Manifest*>> pending{
      {std::string(lockfile::kRootImporter), project.Manifest.get()}};
  for (const auto& pkg : project.Packages) pending.emplace_back(pkg->Path, pkg->Manifest.get());
  // Seeded with the starting importers' keys, so a directory dependency that resolves to one of
  // them is not returned a second time.
  std::set<std::string, std::less<>> known;
  for (const auto& [path, m] : pending) known.insert(path);
  std::vector<std::pair<std::string, manifest::ManifestPtr>> found;
  while (!pending.empty()) {
    // The walk pops from the back, so visit order depends on declaration order; the sort at the
    // end keeps the result independent of it.
    auto [from, m] = pending.back();
    pending.pop_back();
    // Relative paths in a manifest are resolved from the directory of the importer that declares
    // them, not from the root.
    std::string dir = lockfile::ImporterDir(root, from);
    for (const manifest::DependencyField& field :
         {manifest::FieldDependencies, manifest::FieldDevDependencies, manifest::FieldOptionalDependencies}) {
      for (const auto& [name, wanted] : m->DependenciesOf(field)) {
        if (!isDirectoryKind(wanted.Kind)) continue;
        std::string target = ZELK_TRY(localTarget(root, dir, wanted.Path, home));
        // The duplicate check comes before the existence test, so a missing directory named by
        // several manifests is reported only once.
        if (known.contains(target)) continue;
        known.insert(target);
        // Recorded as linked, as npm does; only placing it needs it.
        const bool absent = !platform::Lstat(platform::Join(root, target)).ok();
        if (absent && missing != nullptr) {
          missing->push_back(Sprintf("importer %s dependency %s: local directory %s does not exist; recorded as a link",
                                     from, name, wanted.Path));
        }
        // A missing directory outside the root is still reported above before it is dropped here.
        if (isOutside(target)) continue;
        std::string file = platform::Join({root, target, "package.json"});
        // A missing target is kept with an empty manifest whose Path is where its package.json
        // would be. It is never pushed to pending, so it adds no dependencies.
        if (absent) {
          auto none = std::make_shared<manifest::Manifest>();
          none->Path = std::move(file);
          found.emplace_back(target, std::move(none));
          continue;
        }
        auto read = manifest::Read(file);
        if (!read.ok()) {
          return Errorf("install importer %s dependency %s: local directory %s: %w", from, name, wanted.Path,
                        read.error());
        }
        found.emplace_back(target, *read);
        // The raw pointer in pending stays valid when found reallocates, because only the
        // shared_ptr moves; the manifest it owns stays in place.
        pending.emplace_back(found.back().first, found.back().second.get());
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

// A file: directory outside the root that exists is installed from its
// packed files, as a package with its own dependencies, so that nothing is
// written outside the project; link: and a missing directory are links.
bool graphBuilder::packedDirectory(const specifier::Specifier& wanted) const {
  // A link: specifier always stays a link, even when its target is outside the root.
  if (wanted.Kind != specifier::KindDirectory) return false;
  auto target = localTarget(options_.Dir, importerDir_, wanted.Path, options_.Home);
  // A path that fails to resolve counts as not packed; selectSource then resolves it again and
  // reports the error there.
  return target.ok() && isOutside(*target) && platform::Lstat(platform::Join({options_.Dir, *target, "package.json"})).ok();
}

// The raw specifier is always recorded. Directories that are not packed become link selections.
// Every other kind is resolved through sources_, and its package.json decides the name, version
// and metadata. The fetched archive's URL and integrity replace those in the manifest.
Result<selectedDependency> graphBuilder::selectSource(const Context& ctx, std::string_view label,
                                                      const std::string& name, bool optional,
                                                      const specifier::Specifier& wanted) {
  selectedDependency record;
  record.optional = optional;
  record.locked.Specifier = wanted.Raw;
  bool local = isDirectoryKind(wanted.Kind) || wanted.Kind == specifier::KindLocalTarball;
  // importerDir_ is empty only while resolving a package's dependencies rather than an importer's,
  // and there directories and tarballs are refused.
  if (importerDir_.empty() && local) {
    // A package's own files name nothing on this machine.
    std::string chain = needs_.chain();
    if (chain.empty()) chain = std::string(label);
    return Errorf("resolve %s dependency %s: a published package cannot depend on local path %q", chain, name,
                  wanted.Raw);
  }
  // A packed directory, like URLs, files and git sources, falls through to sources_.
  if (isDirectoryKind(wanted.Kind) && !packedDirectory(wanted)) {
    std::string target = ZELK_TRY(localTarget(options_.Dir, importerDir_, wanted.Path, options_.Home));
    auto chosen = std::make_shared<selection>();
    chosen->actualName = name;
    chosen->link = std::string(lockfile::kLinkResolutionPrefix) + target;
    // The version a local directory's manifest declares, for peers it provides.
    if (auto m = manifest::Read(platform::Join({options_.Dir, target, "package.json"})); m.ok() && (*m)->Version) {
      chosen->version = *(*m)->Version;
      chosen->versionText = chosen->version.String();
    }
    record.chosen = std::move(chosen);
    return record;
  }
  // An optional dependency whose source fails is left out, as one whose
  // registry package cannot be had.
  auto unavailable = [&](Error err) -> Result<selectedDependency> {
    if (!optional) return Errorf("resolve %s dependency %s: %w", label, name, err);
    warnings_.insert(Sprintf("%s optional dependency %s: %s; skipped", label, name, err.Message()));
    record.locked.Skipped = lockfile::kSkippedUnavailable;
    return record;
  };
  // With no importer the request's directory falls back to the project root; local kinds never
  // reach this point then, because of the check above.
  SourceRequest request{&wanted, name, options_.Dir, importerDir_.empty() ? options_.Dir : importerDir_,
                        std::string(label), options_.Home};
  auto resolved = sources_.resolve(ctx, request);
  if (!resolved.ok()) return unavailable(std::move(resolved).error());
  const SourcePackage& pkg = **resolved;
  auto doc = json::Parse(pkg.Manifest);
  if (!doc.ok()) return Errorf("resolve %s dependency %s: package.json of %s: %w", label, name, wanted.Raw, doc.error());
  auto meta = decodeVersion(name, "package.json", doc->Root());
  if (!meta.ok()) return Errorf("resolve %s dependency %s: package.json of %s: %w", label, name, wanted.Raw, meta.error());
  auto version = semver::ParseVersion(meta->Version);
  if (meta->Name.empty() || !version.ok()) {
    return Errorf("resolve %s dependency %s: package.json of %s has no name and version", label, name, wanted.Raw);
  }
  if (Error bad = specifier::ValidatePackageName(meta->Name).error(); !bad.ok()) {
    return Errorf("resolve %s dependency %s: package.json of %s: %w", label, name, wanted.Raw, bad);
  }
  // Extensions are looked up by the manifest's own name, which may differ from the dependency
  // name.
  extendVersion(*meta, *version, extensionsFor(lock_.Settings.PackageExtensions, meta->Name));
  meta->Dist.Tarball = pkg.Resolved;
  meta->Dist.Integrity = pkg.Integrity;
  // An incompatible optional dependency is skipped with the platform reason and, unlike an
  // unavailable one, adds no warning.
  platformVerdict verdict = platformPossible(*meta);
  if (!verdict.Compatible) {
    if (!optional) {
      return Errorf("resolve %s dependency %s@%s: incompatible platform: %s", label, meta->Name, meta->Version,
                    verdict.Reason);
    }
    record.locked.Skipped = lockfile::kSkippedPlatform;
    return record;
  }
  auto chosen = std::make_shared<selection>();
  chosen->actualName = meta->Name;
  chosen->version = std::move(*version);
  chosen->versionText = chosen->version.String();
  chosen->metadata = std::make_shared<const versionMetadata>(std::move(*meta));
  // Keeping the source package lets selectionBase add its descriptor to the base ID.
  chosen->source = std::move(*resolved);
  record.chosen = std::move(chosen);
  return record;
}

// Results are cached by directory plus raw specifier, joined with a newline, because the same
// relative specifier names different things from different directories. Failures are not cached,
// so each call retries them, and with no sources_ every request fails.
Result<std::shared_ptr<const SourcePackage>> sourceCache::resolve(const Context& ctx, const SourceRequest& request) {
  if (sources_ == nullptr) return Errorf("unsupported dependency source %q", request.Wanted->Raw);
  std::string key = request.Dir + "\n" + request.Wanted->Raw;
  auto cached = cache_.find(key);
  if (cached == cache_.end()) {
    auto resolved = sources_->Resolve(ctx, request);
    if (!resolved.ok()) return std::move(resolved).error();
    cached = cache_.emplace(key, std::make_shared<const SourcePackage>(std::move(*resolved))).first;
  }
  return cached->second;
}

}  // namespace zelk::resolve
