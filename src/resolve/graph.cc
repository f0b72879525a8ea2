/*
 * Builds the lockfile's importers and package entries. Each importer's effective dependencies are
 * selected as a workspace link, a source, or a registry version, after overrides and kept lockfile
 * versions apply. Missing required peers are then added, and optional dependencies that cannot be
 * built are dropped. Each selection is built recursively into a package entry keyed by its
 * identity, which includes the providers visible to its peer needs. providers chains
 * name-to-selection levels looked up from the innermost level outward. needs_ caches the peer
 * names each package subtree can require. created_ lists new package keys in order so failed
 * optional trials can be rolled back.
 */
#include "resolve/internal/graph.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "lockfile/graph.h"
#include "resolve/platform.h"

namespace zelk::resolve {

namespace {

// This is the text a provider contributes to a resolution context. A link gives "link@", a
// workspace gives its workspace descriptor, and anything else gives the package descriptor of its
// actual name and version.
std::string selectionText(const selection& chosen) {
  if (!chosen.link.empty()) return chosen.link + "@";
  if (chosen.workspace) return lockfile::WorkspaceDescriptor(chosen.workspace->Path, chosen.versionText);
  return lockfile::PackageDescriptor(chosen.actualName, chosen.versionText);
}

// The lockfile keeps the specifier text exactly as written, plus the target name for an alias.
lockfile::Dependency lockedEntry(const specifier::Specifier& wanted) {
  lockfile::Dependency dep;
  dep.Specifier = wanted.Raw;
  if (wanted.Kind == specifier::KindAlias) dep.Alias = wanted.AliasName;
  return dep;
}

// A skipped record has no choice and no resolution, only the reason. Callers test chosen to tell
// it apart.
void skip(selectedDependency& record, std::string_view reason) {
  record.chosen = nullptr;
  record.locked.Resolution.clear();
  record.locked.Skipped = reason;
}

}  // namespace

// ---- providers --------------------------------------------------------------

const selection* providers::find(std::string_view name) const {
  // The walk goes outward through parent levels, so a provider at an inner level hides one of the
  // same name further out.
  for (const providers* level = this; level != nullptr; level = level->parent_) {
    auto it = level->own_.find(name);
    if (it != level->own_.end()) return it->second.get();
  }
  return nullptr;
}

// Only this level's entry is removed, so a provider of the same name at an outer level becomes
// visible again.
void providers::revert(std::string_view name) {
  auto it = own_.find(name);
  if (it != own_.end()) own_.erase(it);
}

// ---- importers ----------------------------------------------------------------

std::map<std::string, effectiveDependency, std::less<>> effectiveDependencies(const manifest::Manifest& m) {
  // The precedence is optionalDependencies over dependencies over devDependencies. For a name in
  // all three, dependencies assigns, devDependencies leaves it alone, and optionalDependencies
  // replaces it with optional true. The pointers refer into m, which must outlive the result.
  std::map<std::string, effectiveDependency, std::less<>> out;
  for (const auto& [name, wanted] : m.DependenciesOf(manifest::FieldDependencies)) {
    out.insert_or_assign(name, effectiveDependency{&wanted, false, manifest::FieldDependencies});
  }
  for (const auto& [name, wanted] : m.DependenciesOf(manifest::FieldDevDependencies)) {
    out.try_emplace(name, effectiveDependency{&wanted, false, manifest::FieldDevDependencies});
  }
  for (const auto& [name, wanted] : m.DependenciesOf(manifest::FieldOptionalDependencies)) {
    out.insert_or_assign(name, effectiveDependency{&wanted, true, manifest::FieldOptionalDependencies});
  }
  return out;
}

namespace {

// The table pointer is dereferenced without a check, so field must name one of the importer's
// dependency tables.
lockfile::Dict<lockfile::Dependency>& importerTable(lockfile::Importer& imp, std::string_view field) {
  return *lockfile::Graph::table(imp, field);
}

}  // namespace

// The specifier of every declared dependency is recorded, in every field listed in
// manifest::DependencyFields, before any resolution is known.
void copyImporterSpecifiers(lockfile::Importer& importer, const manifest::Manifest& m) {
  for (const manifest::DependencyField& field : manifest::DependencyFields) {
    auto& table = importerTable(importer, field);
    for (const auto& [name, wanted] : m.DependenciesOf(field)) table[name] = lockedEntry(wanted);
  }
  for (const auto& [name, meta] : m.PeerDependenciesMeta) importer.PeerDependenciesMeta[name] = {meta.Optional};
}

graphBuilder::graphBuilder(resolve::Registry* registry, const Options& options, lockfile::File& lock,
                           const workspace::Project& project, PrefetchingRegistry* prefetch)
    : options_(options), project_(project), lock_(lock), documents_(registry, prefetch, lock.Settings, kept_) {}

Result<lockfile::Importer> graphBuilder::resolveImporter(const Context& ctx, const manifest::Manifest& m,
                                                         std::string_view path) {
  // This may be null, in which case no kept versions guide this importer.
  const keptTable* kept = kept_.importer(path);
  lockfile::Importer importer = lockfile::NewImporter();
  copyImporterSpecifiers(importer, m);
  auto effective = effectiveDependencies(m);
  if (documents_.prefetching()) {
    std::vector<registryDependency> wanted;
    for (const auto& [name, dep] : effective) {
      specifier::Kind kind = dep.wanted->Kind;
      // Only registry, alias and tag specifiers fetch a document. A name that links a workspace
      // package fetches nothing. An alias is announced under the package it aliases.
      if (kind != specifier::KindRegistry && kind != specifier::KindAlias && kind != specifier::KindTag) continue;
      if (linkedWorkspace(name, *dep.wanted) != nullptr) continue;
      wanted.push_back({kind == specifier::KindAlias ? dep.wanted->AliasName : name, *dep.wanted});
    }
    documents_.announce(std::move(wanted));
  }
  // The root is recognised by the address of its manifest, not by its name.
  const bool root = &m == project_.Manifest.get();
  if (root) {
    // Every direct dependency of the root is checked against the override scopes before any
    // selection. The first error ends the importer.
    for (const auto& [name, dep] : effective) ZELK_TRY(scopes_.checkDirect(name, *dep.wanted));
  }
  dependencyRecords records;
  // importerAt_ takes precedence over options_.Dir. Both importerDir_ and the root flag of scopes_
  // are reset on every return path below.
  importerDir_ = importerAt_.empty() ? options_.Dir : importerAt_;
  scopes_.atRoot(root);
  for (const auto& [name, dep] : effective) {
    auto record = selectDependency(ctx, m.Name, name, dep.optional, *dep.wanted, kept);
    // A version that "resolutions" chose for the root's own dependency
    // stays within what the root declares, which the lockfile records.
    if (record.ok() && record->chosen && !record->chosen->workspace && dep.wanted->Kind == specifier::KindRegistry &&
        !dep.wanted->Range.Satisfies(record->chosen->version)) {
      record = Errorf("resolution for %s@%s chose %s outside the direct dependency's range", name, dep.wanted->Raw,
                      record->chosen->versionText);
    }
    if (!record.ok()) {
      importerDir_.clear();
      scopes_.atRoot(false);
      return std::move(record).error();
    }
    records.emplace(name, std::move(*record));
  }
  if (root) {
    // The root's own required peers are installed as other missing peers
    // are, unless it declares them otherwise; one that cannot be had is
    // left out.
    for (const auto& [name, wanted] : m.DependenciesOf(manifest::FieldPeerDependencies)) {
      // A peer already among the effective dependencies, or marked optional, is not
      // auto-installed.
      auto meta = m.PeerDependenciesMeta.find(name);
      if (effective.contains(name) || (meta != m.PeerDependenciesMeta.end() && meta->second.Optional)) continue;
      // Only specifiers that name a registry package are eligible. Workspace and source peers are
      // left to the user.
      if (wanted.Kind != specifier::KindRegistry && wanted.Kind != specifier::KindTag && wanted.Kind != specifier::KindAlias) {
        continue;
      }
      if (linkedWorkspace(name, wanted) != nullptr) continue;
      // The peer is selected as optional so that an unavailable one is skipped rather than
      // failing. It is then marked as a required auto-installed peer.
      auto record = selectDependency(ctx, m.Name, name, true, wanted, kept);
      if (!record.ok()) {
        importerDir_.clear();
        scopes_.atRoot(false);
        return std::move(record).error();
      }
      // A peer that could not be had leaves no record at all.
      if (!record->chosen) continue;
      record->autoPeer = true;
      record->optional = false;
      records.emplace(name, std::move(*record));
    }
  }
  scopes_.atRoot(false);
  importerDir_.clear();
  providers none;  // outlives the importer's providers, which refer to it
  // The order matters. Peers are fitted to the chosen versions first, then still-missing peers are
  // added, and only then are optional dependencies trial-built against the final set of providers.
  ZELK_TRY(fitPeers(ctx, records, none, nullptr));
  ZELK_TRY(addMissingPeers(ctx, records, none, kept));
  auto visible = stabilizeOptionalProviders(ctx, records, none);
  if (!visible.ok()) return std::move(visible).error();
  for (auto& [name, record] : records) {
    if (!record.chosen) continue;
    // This builds each chosen selection recursively against the importer's visible providers,
    // giving its package key.
    auto key = buildSelection(ctx, *record.chosen, *visible);
    if (!key.ok()) return std::move(key).error();
    record.locked.Resolution = std::move(*key);
    // An auto-installed peer appears in AutoInstalledPeers, since no dependency table declares it.
    if (record.autoPeer) importer.AutoInstalledPeers[name] = record.locked;
  }
  // The effective declaration carries the resolution; the same name in a
  // table of lower precedence is marked as shadowed by it.
  for (const manifest::DependencyField* field :
       {&manifest::FieldDependencies, &manifest::FieldDevDependencies, &manifest::FieldOptionalDependencies}) {
    auto& table = importerTable(importer, *field);
    for (auto& [name, entry] : table) {
      auto record = records.find(name);
      if (record == records.end()) continue;
      // For example, a name in both dependencies and devDependencies has the effective field
      // dependencies. That entry gets the resolution, and the devDependencies entry is marked
      // shadowed with none.
      if (effective.at(name).field == *field) {
        entry.Resolution = record->second.locked.Resolution;
        entry.Skipped = record->second.locked.Skipped;
      } else {
        entry.Resolution.clear();
        entry.Skipped = lockfile::kSkippedShadowed;
      }
    }
  }
  return importer;
}

// ---- one dependency -----------------------------------------------------------

workspace::PackagePtr graphBuilder::linkedWorkspace(const std::string& name,
                                                    const specifier::Specifier& wanted) const {
  // Only workspace packages are candidates. A name no workspace package has is never linked.
  auto it = project_.PackagesByName.find(name);
  if (it == project_.PackagesByName.end()) return nullptr;
  if (wanted.Kind == specifier::KindWorkspace) return it->second;
  // A plain range between workspace packages links the one it names when
  // that one's version is in range.
  const auto& version = it->second->Manifest->Version;
  // For example, a workspace "lib" at 1.4.0 links for "^1.0.0" but not for "^2.0.0". A package
  // with no version links only through a workspace specifier.
  if (wanted.Kind == specifier::KindRegistry && version && wanted.Range.Satisfies(*version)) return it->second;
  return nullptr;
}

overrideScope graphBuilder::scopeBelow(const selection& chosen) {
  return scopes_.below(chosen.actualName, chosen.version);
}

Result<selectedDependency> graphBuilder::selectDependency(const Context& ctx, std::string_view label,
                                                          const std::string& name, bool optional,
                                                          const specifier::Specifier& declared,
                                                          const keptTable* kept) {
  // Cancellation is checked before any work, so a canceled walk stops at the next dependency.
  if (Error err = ctx.Err(); !err.ok()) return err;
  // An override replaces what a package asks for; the record keeps the
  // specifier that was resolved.
  const overrideRule* rule = scopes_.find(name, declared);
  // When an override applies, everything below uses its specifier, including the text recorded in
  // the lockfile.
  const specifier::Specifier& wanted = rule != nullptr ? *rule->value : declared;
  if (specifier::IsSource(wanted.Kind)) return selectSource(ctx, label, name, optional, wanted);
  selectedDependency record;
  record.locked = lockedEntry(wanted);
  record.optional = optional;
  workspace::PackagePtr linked = linkedWorkspace(name, wanted);
  if (wanted.Kind == specifier::KindWorkspace || linked != nullptr) {
    if (linked == nullptr) return Errorf("%s dependency %s refers to a missing workspace", label, name);
    auto chosen = std::make_shared<selection>();
    chosen->actualName = linked->Manifest->Name;
    // A workspace package with no version gets a default version and an empty version text.
    chosen->version = linked->Manifest->Version.value_or(semver::Version{});
    chosen->versionText = linked->Manifest->Version ? chosen->version.String() : std::string();
    chosen->workspace = std::move(linked);
    record.chosen = std::move(chosen);
    return record;
  }
  // An alias fetches the package it names, while the record stays under the declared name.
  const std::string& registryName = wanted.Kind == specifier::KindAlias ? wanted.AliasName : name;
  auto doc = documents_.get(ctx, registryName);
  if (!doc.ok()) {
    // A non-verdict error, such as a network failure or cancellation, always propagates, even for
    // an optional dependency.
    if (!isVerdict(doc.error())) return std::move(doc).error();
    // A package the registry does not have: named with who asks for it.
    if (!optional) return Errorf("resolve %s dependency %s: %w", label, name, doc.error());
    skip(record, lockfile::kSkippedUnavailable);
    return record;
  }
  std::optional<selected> keptChoice;
  if (const startingPoint* start = kept_.start()) {
    // When kept versions give a starting point, its pick is preferred. An error from it ends the
    // selection.
    keptChoice = ZELK_TRY(start->pick(kept, name, registryName, wanted, **doc));
  }
  auto picked = keptChoice                         ? Result<selected>(std::move(*keptChoice))
                : wanted.Kind == specifier::KindTag ? selectTag(registryName, wanted.Tag, **doc)
                                                    : selectVersion(registryName, wanted.Range, **doc);
  if (!picked.ok()) {
    if (!optional) return Errorf("resolve %s dependency %s: %w", label, name, picked.error());
    skip(record, lockfile::kSkippedUnavailable);
    return record;
  }
  // Recorded for every platform that can run it; the install places what
  // runs where it runs.
  platformVerdict verdict = platformPossible(*picked->Metadata);
  if (!verdict.Compatible) {
    if (!optional) {
      return Errorf("resolve %s dependency %s@%s: incompatible platform: %s", label, registryName,
                    picked->Version.String(), verdict.Reason);
    }
    skip(record, lockfile::kSkippedPlatform);
    return record;
  }
  // The range is remembered in refit only when the range chose freely. Kept and tag picks get
  // none.
  if (!keptChoice && wanted.Kind != specifier::KindTag) record.refit = wanted.Range;
  record.chosen = registrySelection(registryName, std::move(*picked));
  return record;
}

// The kept table is looked up by the package's actual name and version text. It may be null.
const keptTable* graphBuilder::keptFor(const selection& dependent) const {
  return kept_.package(dependent.actualName, dependent.versionText);
}

selectionPtr registryChoice(const std::string& registryName, selected picked) {
  auto chosen = std::make_shared<selection>();
  chosen->actualName = registryName;
  // The text is taken before the version is moved, so the order of these two lines matters.
  chosen->versionText = picked.Version.String();
  chosen->version = std::move(picked.Version);
  chosen->metadata = std::move(picked.Metadata);
  return chosen;
}

selectionPtr graphBuilder::registrySelection(const std::string& registryName, selected picked) {
  selectionPtr chosen = registryChoice(registryName, std::move(picked));
  // Announcing the chosen version's dependencies lets the prefetcher start fetching them before
  // they are needed.
  if (documents_.prefetching()) documents_.announce(fetchedDependencies(*chosen->metadata));
  return chosen;
}

// ---- peers ----------------------------------------------------------------------

std::vector<peerDeclaration> readPeers(const versionMetadata& meta) {
  // A peer whose text does not parse, or names a workspace or a source, is still listed, but with
  // no wanted value. Callers treat it as unsupported.
  std::vector<peerDeclaration> out;
  out.reserve(meta.PeerDependencies.size());
  for (const auto& [name, text] : meta.PeerDependencies) {
    peerDeclaration peer;
    peer.name = name;
    peer.text = text;
    auto flag = meta.PeerDependenciesMeta.find(name);
    // A peer is optional only when its metadata flags it.
    peer.optional = flag != meta.PeerDependenciesMeta.end() && flag->second.Optional;
    auto wanted = specifier::ParsePublished(text);
    // A peer names a version range; a workspace or source value names none.
    if (wanted.ok() && wanted->Kind != specifier::KindWorkspace && !specifier::IsSource(wanted->Kind)) {
      peer.wanted = std::move(*wanted);
    }
    out.push_back(std::move(peer));
  }
  return out;
}

bool peerSatisfied(const specifier::Specifier& wanted, const selection& provider) {
  return peerSatisfied(wanted, provider.actualName, provider.version);
}

bool peerSatisfied(const specifier::Specifier& wanted, std::string_view actualName, const semver::Version& version) {
  switch (wanted.Kind) {
    case specifier::KindTag: return true;  // a tag names no range to hold the provider to
    // An alias peer needs the provider to be the aliased package, with its version in range.
    case specifier::KindAlias: return actualName == wanted.AliasName && wanted.Range.Satisfies(version);
    default: return wanted.Range.Satisfies(version);
  }
}

Result<lockfile::Dict<std::string>> peerContext(const selection& chosen, const providers& visible,
                                                nameSet& warnings) {
  lockfile::Dict<std::string> out;
  // Each peer maps to its provider's version text. An unsupported optional peer only warns, while
  // an unsupported required peer is an error. A missing optional peer is left out, while a missing
  // required peer is an error. A provider outside the range only warns and is still recorded.
  // warnings is a set, so repeated messages collapse into one.
  for (const peerDeclaration& peer : readPeers(*chosen.metadata)) {
    if (!peer.wanted) {
      if (peer.optional) {
        warnings.insert(Sprintf("%s@%s optional peer %s: unsupported specifier %q; skipped", chosen.actualName,
                                chosen.versionText, peer.name, peer.text));
        continue;
      }
      return Errorf("package %s@%s has invalid peer dependency %s@%s", chosen.actualName, chosen.versionText,
                    peer.name, peer.text);
    }
    const selection* provider = visible.find(peer.name);
    if (provider == nullptr) {
      if (peer.optional) continue;
      return Errorf("peer dependency missing: %s@%s requires %s@%s", chosen.actualName, chosen.versionText,
                    peer.name, peer.text);
    }
    if (!peerSatisfied(*peer.wanted, *provider)) {
      warnings.insert(Sprintf("%s@%s wants peer %s@%s; %s@%s is installed", chosen.actualName, chosen.versionText,
                              peer.name, peer.text, provider->actualName, provider->versionText));
    }
    out[peer.name] = provider->versionText;
  }
  return out;
}

lockfile::Dict<std::string> providerContext(const providers& visible, const nameSet& needs) {
  lockfile::Dict<std::string> out;
  for (const std::string& name : needs) {
    // The hint at the end is only a placement hint. Insertion stays correct whatever order needs
    // yields.
    if (const selection* provider = visible.find(name)) out.emplace_hint(out.end(), name, selectionText(*provider));
  }
  return out;
}

// Unlike registry packages, whose mismatched peers only warn, a workspace's peer conflicts are
// errors. An alias peer is unsupported, a missing required peer fails, and a workspace specifier
// requires a workspace provider.
Status validateWorkspacePeers(const selection& chosen, const providers& visible) {
  const manifest::Manifest& m = *chosen.workspace->Manifest;
  for (const auto& [name, wanted] : m.DependenciesOf(manifest::FieldPeerDependencies)) {
    if (wanted.Kind == specifier::KindAlias) {
      return Errorf("workspace %s has unsupported peer dependency %s@%s", chosen.actualName, name, wanted.Raw);
    }
    const selection* provider = visible.find(name);
    if (provider == nullptr) {
      auto meta = m.PeerDependenciesMeta.find(name);
      if (meta != m.PeerDependenciesMeta.end() && meta->second.Optional) continue;
      return Errorf("peer dependency missing: workspace %s@%s requires %s@%s", chosen.actualName, chosen.versionText,
                    name, wanted.Raw);
    }
    if (wanted.Kind == specifier::KindWorkspace) {
      if (!provider->workspace) {
        return Errorf(
            "peer dependency conflict: workspace %s@%s requires local workspace %s@%s but provider is registry version %s",
            chosen.actualName, chosen.versionText, name, wanted.Raw, provider->versionText);
      }
      continue;
    }
    if (!peerSatisfied(wanted, *provider)) {
      return Errorf("peer dependency conflict: workspace %s@%s requires %s@%s but provider is %s", chosen.actualName,
                    chosen.versionText, name, wanted.Raw, provider->versionText);
    }
  }
  return Ok();
}

// The peer needs of a package are its own peer names and those of every
// registry package reachable below it, computed once per base identity
// (see peer_needs.h for how cycles are closed).

Result<const nameSet*> graphBuilder::packagePeerNeeds(const Context& ctx, const selection& chosen) {
  // The set returned lives in needs_ and stays valid while needs_ keeps that base.
  auto base = visitPeerNeeds(ctx, chosen);
  if (!base.ok()) return std::move(base).error();
  return needs_.names(*base);
}

Result<std::string> graphBuilder::visitPeerNeeds(const Context& ctx, const selection& chosen) {
  if (Error err = ctx.Err(); !err.ok()) return err;
  overrideScope below = scopeBelow(chosen);
  std::string base = selectionBase(chosen);
  // The override path is part of the base, so the same version under different overrides gets its
  // own needs.
  if (!below.empty()) base += " (overrides " + overridePathText(below.back()->path) + ")";
  // This also holds for a base still open higher on this walk, so a cycle returns at once instead
  // of recursing without end.
  if (needs_.contains(base)) return base;
  // While this object lives, the overrides that apply below this package govern the selections its
  // children make.
  overrideScopes::entering inScope(scopes_, std::move(below));
  needs_.open(base);
  // The way down from the package being built, to name in messages.
  peerNeeds::onWalk walking(needs_, base);
  // A failed computation leaves nothing behind: neither its own entry nor
  // those of the packages it reached, whose sets may be incomplete.
  auto fail = [&](Error err) -> Error {
    needs_.discard(base);
    return err;
  };
  const versionMetadata& meta = *chosen.metadata;
  const keptTable* kept = keptFor(chosen);
  for (const auto& [name, text] : meta.PeerDependencies) needs_.addName(base, name);
  // A child's needs join this package's; a child that cannot be had is
  // skipped when optional.
  auto reach = [&](const std::string& name, const specifier::Specifier& wanted, bool optional) -> Status {
    // Children are selected with this package's kept table, and the base is the label in error
    // messages.
    auto record = selectDependency(ctx, base, name, optional, wanted, kept);
    if (!record.ok()) {
      // An optional child the registry definitively lacks is ignored. Other errors, or errors for
      // a required child, fail the whole computation.
      if (optional && isVerdict(record.error())) return Ok();
      return record.error();
    }
    // Skipped children, and selections without metadata, add no needs.
    if (!record->chosen || !record->chosen->metadata) return Ok();
    auto child = visitPeerNeeds(ctx, *record->chosen);
    if (!child.ok()) {
      if (optional && isVerdict(child.error())) return Ok();
      return child.error();
    }
    needs_.link(base, std::move(*child));
    return Ok();
  };
  // The first pass covers dependencies not also listed as optional. The second covers optional
  // dependencies, whose parse failures are ignored.
  for (bool optionalPass : {false, true}) {
    const stringMap& table = optionalPass ? meta.OptionalDependencies : meta.Dependencies;
    for (const auto& [name, text] : table) {
      if (!optionalPass && meta.OptionalDependencies.contains(name)) continue;
      if (meta.bundles(name)) continue;
      auto dep = parseRegistryDependency(base, name, text);
      if (!dep.ok()) {
        if (optionalPass) continue;
        // The dependency is parsed again only to build the error with the walk's chain as its
        // label.
        return fail(parseRegistryDependency(needs_.chain(), name, text).error());
      }
      if (Status st = reach(name, dep->Specifier, optionalPass); !st.ok()) return fail(st.error());
    }
  }
  // A required peer that nothing provides is installed beside this package
  // or below it, where it sees the providers above: its needs count too,
  // taken from the version its own range picks.
  for (const peerDeclaration& peer : readPeers(meta)) {
    // Optional and unsupported peers are not followed. Required ones are reached as optional so
    // that an unavailable peer does not fail.
    if (peer.optional || !peer.wanted) continue;
    if (Status st = reach(peer.name, *peer.wanted, true); !st.ok()) return fail(st.error());
  }
  // A base is closed only on success, because fail discards it.
  needs_.close(base);
  return base;
}

// ---- building ---------------------------------------------------------------------

Status graphBuilder::addMissingPeers(const Context& ctx, dependencyRecords& records, const providers& inherited,
                                     const keptTable* kept) {
  // Peers added in one pass can declare peers of their own, so passes repeat until one adds
  // nothing. A name left missing is retried in each later pass.
  for (;;) {
    // Every range asking for a missing name at this level, the requests of
    // the records in name order.
    // Optional peers install nothing, but the version chosen should suit
    // them too.
    std::map<std::string, std::vector<specifier::Specifier>, std::less<>> wants, welcome;
    for (const auto& [name, record] : records) {
      if (!record.chosen || !record.chosen->metadata) continue;
      for (peerDeclaration& peer : readPeers(*record.chosen->metadata)) {
        if (!peer.wanted) continue;
        // A peer is missing only if neither a record at this level nor a provider above already
        // supplies it.
        if (records.contains(peer.name) || inherited.find(peer.name) != nullptr) continue;
        (peer.optional ? welcome : wants)[peer.name].push_back(std::move(*peer.wanted));
      }
    }
    bool added = false;
    for (auto& want : wants) {
      const std::string& name = want.first;
      auto& requests = want.second;
      // The first request decides which package is fetched and whether a tag selects it.
      const specifier::Specifier& first = requests.front();
      const std::string& registryName = first.Kind == specifier::KindAlias ? first.AliasName : name;
      auto doc = documents_.get(ctx, registryName);
      if (!doc.ok()) {
        // Left missing: the package that asks fails as it always has.
        if (!isVerdict(doc.error())) return std::move(doc).error();
        continue;
      }
      std::optional<selected> keptChoice;
      if (const startingPoint* start = kept_.start()) {
        keptChoice = ZELK_TRY(start->pickPeer(kept, name, registryName, requests, **doc));
      }
      auto pick = [&]() -> Result<selected> {
        if (keptChoice) return std::move(*keptChoice);
        if (first.Kind == specifier::KindTag) return selectTag(registryName, first.Tag, **doc);
        std::vector<const semver::Range*> ranges;
        // One version must satisfy every range aimed at the same package, required or optional.
        // Tags, and aliases to other packages, are left out. For example, required "^4.1" and
        // optional "^4.17" both constrain the choice.
        for (const auto* list : {&requests, &welcome[name]}) {
          for (const specifier::Specifier& wanted : *list) {
            const std::string& target = wanted.Kind == specifier::KindAlias ? wanted.AliasName : name;
            if (wanted.Kind != specifier::KindTag && target == registryName) ranges.push_back(&wanted.Range);
          }
        }
        return selectVersionForAll(registryName, ranges, **doc);
      };
      auto picked = pick();
      // An unavailable or platform-incompatible peer is silently left missing.
      if (!picked.ok() || !platformPossible(*picked->Metadata).Compatible) continue;
      selectedDependency record;
      record.locked = lockedEntry(first);
      record.chosen = registrySelection(registryName, std::move(*picked));
      record.autoPeer = true;
      records.emplace(name, std::move(record));
      added = true;
    }
    if (!added) return Ok();
  }
}

// Keys created at or after mark are removed, and those before it stay in the lockfile.
void graphBuilder::rollbackPackages(size_t mark) {
  for (size_t i = mark; i < created_.size(); ++i) lock_.Packages.erase(created_[i]);
  created_.resize(mark);
}

Result<providers> graphBuilder::stabilizeOptionalProviders(const Context& ctx, dependencyRecords& records,
                                                           const providers& inherited) {
  // The new level sits on top of inherited, so these records hide any provider of the same name
  // above.
  providers visible(&inherited);
  for (const auto& [name, record] : records) {
    if (record.chosen) visible.set(name, record.chosen);
  }
  // Packages built after this mark by a round that fails are discarded before the next round.
  size_t mark = created_.size();
  for (;;) {
    bool failed = false;
    // A failing optional record is skipped and its provider withdrawn. The others must then be
    // tried again, because their identities may have depended on it. Each failing round skips at
    // least one record, so the loop ends.
    for (auto& [name, record] : records) {
      if (!record.optional || !record.chosen) continue;
      // A successful trial leaves its package entries in the lockfile. The later real build finds
      // them by key.
      auto trial = buildSelection(ctx, *record.chosen, visible);
      if (trial.ok()) continue;
      if (!isVerdict(trial.error())) return std::move(trial).error();
      skip(record, lockfile::kSkippedUnavailable);
      visible.revert(name);
      failed = true;
    }
    if (!failed) return visible;
    rollbackPackages(mark);
  }
}

Result<std::string> graphBuilder::buildSelection(const Context& ctx, const selection& chosen,
                                                 const providers& visible) {
  // Cancellation is checked on entry to each package built, so a canceled build stops before its
  // next package.
  if (Error err = ctx.Err(); !err.ok()) return err;
  if (chosen.workspace) {
    ZELK_TRY(validateWorkspacePeers(chosen, visible));
    // A workspace resolves to a fixed prefix followed by its path, with no package entry.
    return std::string(lockfile::kWorkspaceResolutionPrefix) + chosen.workspace->Path;
  }
  if (!chosen.link.empty()) return chosen.link;
  auto peers = peerContext(chosen, visible, warnings_);
  if (!peers.ok()) return std::move(peers).error();
  auto needs = packagePeerNeeds(ctx, chosen);
  if (!needs.ok()) return std::move(needs).error();
  // Only the providers of names in the peer needs enter the context. Two uses of a version with
  // different unrelated providers therefore share one key.
  lockfile::Dict<std::string> context = providerContext(visible, **needs);
  overrideScope below = scopeBelow(chosen);
  // The innermost override scope's path becomes part of the identity.
  std::vector<std::string> scopePath = below.empty() ? std::vector<std::string>() : below.back()->path;
  lockfile::Package identity;
  identity.Name = chosen.actualName;
  identity.Version = chosen.versionText;
  if (chosen.source) {
    identity.Source = chosen.source->Source;
    identity.Resolved = chosen.source->Resolved;
    identity.Commit = chosen.source->Commit;
  }
  identity.ResolutionContext = context;
  identity.OverrideScope = scopePath;
  std::string key = lockfile::PackageKey(identity);
  // An existing key covers both a finished package and a placeholder still being built higher up
  // the same walk.
  if (lock_.Packages.contains(key)) return key;
  // The scope is entered only after the cache check, and is left when this call returns.
  overrideScopes::entering inScope(scopes_, std::move(below));

  const versionMetadata& meta = *chosen.metadata;
  // If any non-empty text from documents_.secrets() appears in the tarball URL, the build stops,
  // so that credential never reaches the lockfile.
  for (const std::string& secret : documents_.secrets()) {
    if (!secret.empty() && meta.Dist.Tarball.find(secret) != std::string::npos) {
      return Errorf("tarball URL of %s@%s contains a credential", chosen.actualName, chosen.versionText);
    }
  }
  lockfile::Package pkg = lockfile::NewPackage();
  pkg.Name = chosen.actualName;
  pkg.Version = chosen.versionText;
  // On the registry that serves the name, in its standard layout: a path
  // there, which any registry holding the same archives serves.
  if (!chosen.source) {
    // When the tarball does not sit on the serving registry in its standard layout and the path
    // comes back empty, the full tarball URL is used instead.
    pkg.Resolved = lockfile::RegistryPath(meta.Dist.Tarball, documents_.registryURL(chosen.actualName), chosen.actualName);
  }
  if (pkg.Resolved.empty()) pkg.Resolved = meta.Dist.Tarball;
  pkg.Integrity = meta.Dist.Integrity;
  pkg.Source = std::move(identity.Source);
  pkg.Commit = std::move(identity.Commit);
  pkg.OS = meta.OS;
  pkg.CPU = meta.CPU;
  pkg.Libc = meta.Libc;
  for (const peerDeclaration& peer : readPeers(meta)) {
    // Only peers with a usable range are written to the package entry.
    if (peer.wanted) pkg.PeerDependencies.emplace(peer.name, peer.text);
  }
  pkg.PeerDependenciesMeta.insert(meta.PeerDependenciesMeta.begin(), meta.PeerDependenciesMeta.end());
  pkg.PeerContext = std::move(*peers);
  pkg.ResolutionContext = std::move(context);
  pkg.OverrideScope = std::move(scopePath);
  // Stored at once: a cycle that leads back to this identity stops above.
  lock_.Packages.emplace(key, lockfile::NewPackage());
  created_.push_back(key);

  const keptTable* kept = keptFor(chosen);
  dependencyRecords children;
  for (const auto& [name, text] : meta.Dependencies) {
    if (meta.OptionalDependencies.contains(name) || meta.bundles(name)) continue;  // bundled: the archive's copy
    auto dep = parseRegistryDependency(key, name, text);
    if (!dep.ok()) return std::move(dep).error();
    auto record = selectDependency(ctx, key, name, false, dep->Specifier, kept);
    if (!record.ok()) return std::move(record).error();
    children.emplace(name, std::move(*record));
  }
  for (const auto& [name, text] : meta.OptionalDependencies) {
    if (meta.bundles(name)) continue;
    auto dep = parseRegistryDependency(key, name, text);
    if (!dep.ok()) {
      warnings_.insert(Sprintf("%s@%s optional dependency %s: unsupported specifier %q; skipped", chosen.actualName,
                               chosen.versionText, name, text));
      // An optional dependency that cannot be parsed is still recorded with its text, marked as
      // skipped.
      pkg.OptionalDependencies[name] = lockfile::Dependency{text, "", "", std::string(lockfile::kSkippedUnavailable)};
      continue;
    }
    auto record = selectDependency(ctx, key, name, true, dep->Specifier, kept);
    if (!record.ok()) return std::move(record).error();
    children.emplace(name, std::move(*record));
  }
  // Children go through the same sequence as an importer's records, but with this package's
  // visible providers as the outer level and its peer needs guiding the fit.
  ZELK_TRY(fitPeers(ctx, children, visible, *needs));
  ZELK_TRY(addMissingPeers(ctx, children, visible, kept));
  auto inner = stabilizeOptionalProviders(ctx, children, visible);
  if (!inner.ok()) return std::move(inner).error();
  for (auto& [name, record] : children) {
    if (record.chosen) {
      auto resolution = buildSelection(ctx, *record.chosen, *inner);
      if (!resolution.ok()) return std::move(resolution).error();
      record.locked.Resolution = std::move(*resolution);
    }
    // Skipped children are recorded too, with their reason. Auto-installed peers go into their own
    // table.
    auto& table = record.autoPeer ? pkg.AutoInstalledPeers
                                  : (record.optional ? pkg.OptionalDependencies : pkg.Dependencies);
    table[name] = std::move(record.locked);
  }
  // The placeholder is replaced by the finished entry only once every child has been built.
  lock_.Packages[key] = std::move(pkg);
  return key;
}

}  // namespace zelk::resolve
