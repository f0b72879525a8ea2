#pragma once

// The resolver's public face: the registry it reads through, the options of
// one resolution and what a resolution gives back.

#include <chrono>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/parallelism.h"
#include "base/result.h"
#include "lockfile/types.h"
#include "specifier/specifier.h"
#include "workspace/workspace.h"

namespace zelk::resolve {

// What the resolver needs of a package registry: one package's metadata
// document as raw JSON bytes. With documents fetched ahead (Options::Parallelism), GetPackage is
// called from several threads at once.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<std::string> GetPackage(const Context& ctx, std::string_view name) = 0;
  // Names whose documents are likely asked for soon; a hint that a
  // registry may use to fetch ahead.
  virtual void Prefetch(std::span<const std::string> names) { (void)names; }
  // The credentials the registry client holds; a tarball URL that carries
  // one is refused before it is recorded.
  virtual std::vector<std::string> Secrets() const { return {}; }
  // The base URL of the registry that serves name; a locked tarball must
  // lie below it. Empty: no registry is known and nothing is compared.
  virtual std::string RegistryURL(std::string_view name) const {
    (void)name;
    return {};
  }
  // Asks for documents that tell when each version was published (the
  // "time" member); called before the first GetPackage.
  virtual void RequestPublishTimes() {}
};

// A package whose archive comes from a URL, a local file or a git
// repository, as its source resolved it; the members are those of the
// lockfile's Package.
struct SourcePackage {
  std::string Source;
  std::string Resolved;
  std::string Commit;
  std::string Integrity;
  std::string Manifest;  // the bytes of the archive's package.json
};

// One dependency value that names a source.
struct SourceRequest {
  const specifier::Specifier* Wanted = nullptr;  // KindTarballURL, KindLocalTarball, KindDirectory or KindGit
  std::string Name;   // the dependency's name
  std::string Root;   // the absolute project root
  std::string Dir;    // the absolute directory of the declaring manifest
  std::string Label;  // who declares it, for messages
  std::string Home;   // where a path starting with "~/" leads; empty: unset
};

// Where archives that do not come from the registry are found.
class Sources {
 public:
  virtual ~Sources() = default;
  // Resolves a value to one archive, and leaves the archive in the
  // artifact cache where the installer looks for it first.
  virtual Result<SourcePackage> Resolve(const Context& ctx, const SourceRequest& request) = 0;
  // The archive of a locked source package, verified against its
  // integrity; root is the absolute project root.
  virtual Result<std::string> Archive(const Context& ctx, const lockfile::Package& pkg, std::string_view root) = 0;
};

// What decides a resolution besides the manifests and the previous
// lockfile.
struct Options {
  // The project's root; Resolve takes it from the project it is given.
  std::string Dir;
  std::string OS;    // empty: linux
  std::string CPU;   // empty: this machine's processor
  std::string Libc;  // empty: detected on linux
  // The work done at once; its MetadataRequests are the documents fetched
  // ahead while the resolver walks.
  zelk::Parallelism Parallelism = zelk::Parallelism::Sequential();
  // Whether the install can take a locked package's archive only from its
  // registry's location, or has it from there already, so that the
  // registry's document need not vouch for its integrity. Every locked
  // registry package of a reused lockfile must lie on its registry, and
  // every other one must carry the integrity the registry publishes.
  // Unset: every one is checked.
  std::function<bool(const lockfile::Package&)> Verified;
  // min-release-age from .npmrc; the root manifest's zelk.minimumReleaseAge
  // takes its place.
  std::optional<std::chrono::minutes> MinimumReleaseAge;
  // A resolution starts from the previous lockfile (or package-lock.json):
  // a declaration whose specifier did not change keeps its locked version
  // and subtree. Dependencies on these names (the declared name or the
  // registry name of an alias) are chosen afresh within their ranges
  // instead, everywhere in the tree. With any name here, or UnlockAll, a
  // lockfile that matches the manifests is resolved again rather than
  // reused.
  std::vector<std::string> Unlock;
  bool UnlockAll = false;  // nothing locked is kept
  // The user's home directory, where a local path starting with "~/"
  // leads; empty: unset.
  std::string Home;
};

// What a resolution starts from: the project's previous lockfile, or
// npm's when it has none. Neither is read or written by the resolver.
struct Previous {
  const lockfile::File* Lockfile = nullptr;  // zelk.lock as read
  // The bytes of package-lock.json in the project root, a starting point
  // when there is no zelk.lock.
  std::optional<std::string> PackageLock{};
};

// The outcome of Resolve.
struct Resolved {
  lockfile::File File;
  std::string Bytes;  // the canonical bytes of File
  // The previous lockfile matched the manifests and was kept as it is
  // (settings that apply only to later choices aside).
  bool Kept = false;
  // What a fresh resolution accepted but the user should hear about: peers
  // outside their ranges, unreadable optional dependencies skipped. Sorted.
  std::vector<std::string> Warnings;
  // What the user should hear once, as it is, such as that the versions
  // of package-lock.json were the starting point.
  std::vector<std::string> Notices{};
  // The project resolved, its root manifest included.
  std::shared_ptr<const workspace::Project> Project{};
};

class Resolver {
 public:
  explicit Resolver(resolve::Registry& registry) : Registry(registry) {}

  resolve::Registry& Registry;          // not owned
  resolve::Sources* Sources = nullptr;  // not owned; absent: a source value is refused

  // The lockfile of project: the previous one kept when it still matches
  // the manifests, else a resolution that keeps from it what did not
  // change.
  Result<Resolved> Resolve(const Context& ctx, std::shared_ptr<const workspace::Project> project,
                           const Previous& previous, const Options& options) const;

  // Where lock no longer records the project: the first difference, or
  // nothing when it matches the manifests and the settings, the release
  // age included.
  Result<std::optional<Error>> Mismatch(const workspace::Project& project, const lockfile::File& lock,
                                        const Options& options) const;

  // lock as it is, once every locked registry package is known to lie on
  // its registry; for a lock that has no Mismatch.
  Result<Resolved> Keep(const Context& ctx, std::shared_ptr<const workspace::Project> project, lockfile::File lock,
                        const Options& options) const;
};

}  // namespace zelk::resolve
