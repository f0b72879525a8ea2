#pragma once

// The choices of an earlier resolution that a new one starts from: zelk.lock
// when it no longer matches the manifests, or npm's package-lock.json when
// there is no zelk.lock. A declaration whose specifier did not change keeps
// the version it was locked to, and a kept package keeps the versions of its
// dependencies; whatever is new or changed, or no longer fits its range, is
// chosen afresh by the usual walk, which also recomputes every peer context
// and identity key.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lockfile/types.h"
#include "resolve/metadata.h"
#include "resolve/types.h"
#include "workspace/workspace.h"

namespace zelk::resolve {

// One version an earlier resolution chose for a dependency.
struct keptChoice {
  std::string specifier;  // an importer's declaration as written; empty for a package's dependency
  std::string registryName;
  std::string version;
  std::string integrity;  // empty when the source records none
};

// The earlier choices of one dependent (an importer, or name@version), by
// dependency name, the preferred first.
struct keptTable {
  bool importer = false;  // choices hold only for an unchanged specifier
  std::map<std::string, std::vector<keptChoice>, std::less<>> choices;
};

class startingPoint {
 public:
  // From a zelk.lock; nothing is kept when it was made for another
  // target platform, or with options.UnlockAll.
  static startingPoint fromLockfile(const lockfile::File& previous, const Options& options);
  // From the bytes of a package-lock.json of lockfileVersion 2 or 3: the
  // root and each workspace package by their places in it, and every
  // installed copy's dependencies as node finds them. Other versions give
  // nothing; bytes that are no JSON fail.
  static Result<std::optional<startingPoint>> fromPackageLock(std::string_view bytes,
                                                              const workspace::Project& project,
                                                              const Options& options);

  const keptTable* importer(std::string_view path) const;
  const keptTable* package(std::string_view baseID) const;

  // The version kept for a dependency name wanted in doc, when table has a
  // choice for it that still fits: the same specifier for an importer, in
  // range, published, compatible with the target platform and not unlocked.
  // A kept version whose integrity differs from the registry's is an error.
  Result<std::optional<selected>> pick(const keptTable* table, std::string_view name, const std::string& registryName,
                                       const specifier::Specifier& wanted, packument& doc) const;
  // The same for a required peer installed beside its packages: the kept
  // version must satisfy every range asking for it.
  Result<std::optional<selected>> pickPeer(const keptTable* table, std::string_view name,
                                           const std::string& registryName,
                                           const std::vector<specifier::Specifier>& requests, packument& doc) const;

 private:
  explicit startingPoint(const Options& options);
  void sortChoices();
  bool unlocked(std::string_view name, std::string_view registryName) const;
  Result<std::optional<selected>> first(const keptTable* table, std::string_view name,
                                        const std::string& registryName, const specifier::Specifier* specified,
                                        const std::vector<const semver::Range*>& ranges, packument& doc) const;

  std::string source_;  // "lockfile entry" or "package-lock.json entry", for messages
  const Options* options_;
  std::set<std::string, std::less<>> unlock_;
  std::map<std::string, keptTable, std::less<>> importers_;
  std::map<std::string, keptTable, std::less<>> packages_;
};

}  // namespace zelk::resolve
