#pragma once

// The resolution graph of one run: every importer's dependencies chosen,
// every registry package reachable from them built into the lockfile under
// an identity that names the providers of its peers.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "lockfile/types.h"
#include "manifest/manifest.h"
#include "resolve/internal/documents.h"
#include "resolve/internal/fetch.h"
#include "resolve/internal/kept.h"
#include "resolve/metadata.h"
#include "resolve/internal/override_scopes.h"
#include "resolve/internal/overrides.h"
#include "resolve/internal/peer_needs.h"
#include "resolve/internal/prefetch.h"
#include "resolve/internal/source_cache.h"
#include "resolve/internal/starting.h"
#include "resolve/types.h"
#include "workspace/workspace.h"

namespace zelk::resolve {

// One chosen package: a registry version, a workspace package, a package
// from a source, or a local directory.
struct selection {
  std::string actualName;  // the registry name (an alias's target), or the workspace's name
  semver::Version version;
  std::string versionText;
  metadataPtr metadata;  // null for a workspace or a local directory
  workspace::PackagePtr workspace;
  std::shared_ptr<const SourcePackage> source;  // a package from a source
  std::string link;  // a local directory: its "link:" resolution
};

// The peer-needs identity of a chosen package: name@version, with the
// source of a package from a source.
std::string selectionBase(const selection& chosen);

using selectionPtr = std::shared_ptr<const selection>;

// A registry version as a chosen package.
selectionPtr registryChoice(const std::string& registryName, selected picked);

struct selectedDependency {
  selectionPtr chosen;  // null when skipped
  lockfile::Dependency locked;
  bool optional = false;
  // Installed at this level because a package here asks for it as a
  // required peer that nothing visible provides.
  bool autoPeer = false;
  // The range a registry version was chosen in, when another version in it
  // may be taken for the peers around it; unset for a version kept from an
  // earlier resolution, a dist-tag, a workspace package or a source.
  std::optional<semver::Range> refit;
};
using dependencyRecords = std::map<std::string, selectedDependency, std::less<>>;

// The packages visible under each name at one place of the tree: the own
// entries of this level over those of the enclosing levels. A level refers
// to its parent, which must outlive it.
class providers {
 public:
  providers() = default;
  explicit providers(const providers* parent) : parent_(parent) {}
  const selection* find(std::string_view name) const;
  void set(const std::string& name, selectionPtr chosen) { own_[name] = std::move(chosen); }
  // The name shows the enclosing levels' provider again, if any.
  void revert(std::string_view name);

 private:
  const providers* parent_ = nullptr;
  std::map<std::string, selectionPtr, std::less<>> own_;
};

// One peer dependency of a published version, read as the registry's own
// clients read it; wanted is empty when the value cannot be read.
struct peerDeclaration {
  std::string name;
  std::string text;
  bool optional = false;
  std::optional<specifier::Specifier> wanted;
};
std::vector<peerDeclaration> readPeers(const versionMetadata& meta);
// Whether provider is a version that wanted accepts.
bool peerSatisfied(const specifier::Specifier& wanted, const selection& provider);
bool peerSatisfied(const specifier::Specifier& wanted, std::string_view actualName, const semver::Version& version);

// The settings a resolution records: the target platform and the release
// age in force, the root manifest's before .npmrc's.
lockfile::Settings settingsFor(const manifest::Manifest& root, const Options& options);

// Builds the lockfile of one resolution: each importer's dependencies
// chosen, and every package reachable from them stored under its identity.
// What the walk consults is kept in parts of its own: the documents, the
// versions kept, the peer needs, the override scopes and the sources.
class graphBuilder {
 public:
  // With prefetch set, documents are asked of it and the walk announces
  // ahead what it will ask for; registry is then the one it wraps.
  graphBuilder(resolve::Registry* registry, const Options& options, lockfile::File& lock,
               const workspace::Project& project, PrefetchingRegistry* prefetch = nullptr);

  // path is the importer's key, under which an earlier resolution's
  // choices for it are found.
  Result<lockfile::Importer> resolveImporter(const Context& ctx, const manifest::Manifest& manifest,
                                             std::string_view path = lockfile::kRootImporter);
  // Unchanged declarations keep the choices of start, which must outlive
  // the walk.
  void startFrom(const startingPoint* start) { kept_.startFrom(start); }
  // The versions a previous lockfile chose stay acceptable under the
  // minimum release age: what was locked is not judged again.
  void keepLocked(const lockfile::File& previous) { kept_.keepLocked(previous); }
  // The root's overrides, applied to the dependencies of packages; rules
  // must outlive the builder.
  void useOverrides(overrideSet& rules) { scopes_.use(rules); }
  // Where packages from sources come from; without, a source value is
  // refused.
  void useSources(resolve::Sources* sources) { sources_.use(sources); }

  // Dependency values of the importer resolved next are relative to dir.
  void enterImporter(std::string dir) { importerAt_ = std::move(dir); }

  // What the resolution accepted but the user should hear about, sorted.
  const nameSet& warnings() const { return warnings_; }

 private:
  // kept: the earlier choices of the dependent, if any.
  Result<selectedDependency> selectDependency(const Context& ctx, std::string_view label, const std::string& name,
                                              bool optional, const specifier::Specifier& declared,
                                              const keptTable* kept = nullptr);
  const keptTable* keptFor(const selection& dependent) const;
  // A dependency on a local directory or a package from a source.
  Result<selectedDependency> selectSource(const Context& ctx, std::string_view label, const std::string& name,
                                          bool optional, const specifier::Specifier& wanted);
  // Whether a local directory value is installed from its packed files.
  bool packedDirectory(const specifier::Specifier& wanted) const;
  // The chosen registry version, its dependencies' documents announced.
  selectionPtr registrySelection(const std::string& registryName, selected picked);
  // The workspace package a declaration links: the target of a workspace:
  // specifier, or the package of that name whose version a plain range
  // satisfies; null when there is none.
  workspace::PackagePtr linkedWorkspace(const std::string& name, const specifier::Specifier& wanted) const;
  // The scope of the dependencies of chosen, placed where the walk is.
  overrideScope scopeBelow(const selection& chosen);
  Result<std::string> buildSelection(const Context& ctx, const selection& chosen, const providers& visible);
  Result<const nameSet*> packagePeerNeeds(const Context& ctx, const selection& chosen);
  Result<std::string> visitPeerNeeds(const Context& ctx, const selection& chosen);
  Result<providers> stabilizeOptionalProviders(const Context& ctx, dependencyRecords& records,
                                               const providers& inherited);
  void rollbackPackages(size_t mark);
  // Moves records to other versions in their ranges where that makes the
  // peers at this level fit (see peerfit.cc); within, below a package, the
  // peer needs that the package's identity names.
  Status fitPeers(const Context& ctx, dependencyRecords& records, const providers& inherited,
                  const nameSet* within);
  // Adds to records the required peers that their packages ask for and that
  // neither a record nor inherited provides.
  Status addMissingPeers(const Context& ctx, dependencyRecords& records, const providers& inherited,
                         const keptTable* kept = nullptr);

  const Options& options_;
  const workspace::Project& project_;
  lockfile::File& lock_;
  // Keys of Packages in the order they were created, so that failed trial
  // builds can be taken back without a snapshot of every key.
  std::vector<std::string> created_;
  nameSet warnings_;
  // The directory of the importer being resolved; empty while packages'
  // own dependencies are.
  std::string importerDir_;
  std::string importerAt_;  // the directory of the importer being resolved next

  keptVersions kept_;
  documents documents_;
  peerNeeds needs_;
  overrideScopes scopes_;
  sourceCache sources_;
};

struct effectiveDependency {
  const specifier::Specifier* wanted;
  bool optional;
  manifest::DependencyField field;
};

std::map<std::string, effectiveDependency, std::less<>> effectiveDependencies(const manifest::Manifest& manifest);
void copyImporterSpecifiers(lockfile::Importer& importer, const manifest::Manifest& manifest);
// The provider version of every peer; a provider that does not satisfy the
// range is kept and a warning added.
Result<lockfile::Dict<std::string>> peerContext(const selection& chosen, const providers& visible,
                                                nameSet& warnings);
lockfile::Dict<std::string> providerContext(const providers& visible, const nameSet& needs);
Status validateWorkspacePeers(const selection& chosen, const providers& visible);


}  // namespace zelk::resolve
