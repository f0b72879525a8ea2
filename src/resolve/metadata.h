#pragma once

// One package at a time: its registry metadata document, the choice of a
// version for a range, and the identity of a chosen package.
//
// A document is parsed once and kept whole; each version's object is read
// only when selection looks at it, so a document of many megabytes costs one
// scan, and a version nobody asks for cannot stop an install by an odd field.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "lockfile/types.h"
#include "semver/range.h"
#include "semver/version.h"
#include "specifier/specifier.h"

namespace zelk::resolve {

using stringMap = std::map<std::string, std::string>;

struct distMetadata {
  std::string Tarball;
  std::string Integrity;
  std::string Shasum;
};

// The metadata of one published version, as selection needs it.
struct versionMetadata {
  std::string Name;     // may be empty
  std::string Version;  // may be empty
  stringMap Dependencies;
  stringMap OptionalDependencies;
  stringMap PeerDependencies;
  std::map<std::string, lockfile::PeerMeta> PeerDependenciesMeta;
  std::vector<std::string> OS;
  std::vector<std::string> CPU;
  std::vector<std::string> Libc;
  distMetadata Dist;
  // Dependencies that ship inside the archive's own node_modules: the
  // names listed, or every dependency when BundleAll is set.
  std::vector<std::string> Bundled;
  bool BundleAll = false;

  bool bundles(std::string_view name) const;
};

using metadataPtr = std::shared_ptr<const versionMetadata>;

// A version key that parses as a version, with the raw object behind it.
struct candidate {
  semver::Version version;
  std::string_view text;  // the key, inside the document
  const json::Value* value;
};

// A packageExtensions entry for one name: the versions it applies to
// (unset: every version) and what it adds.
struct packageExtensionRule {
  std::optional<semver::Range> range;
  const lockfile::PackageExtension* extension = nullptr;
};

// The metadata document of one package.
struct packument {
  json::Document Document;
  stringMap DistTags;
  // Every version key that parses, best first: higher precedence, then the
  // smaller key in byte order. A repeated key keeps its last object.
  std::vector<candidate> Candidates;
  // What selection made of each version it examined, by key.
  std::map<std::string, Result<metadataPtr>, std::less<>> Examined;
  // The "time" member: when each version was published. Only the full
  // document carries it.
  const json::Value* Time = nullptr;
  // With a minimum release age in force: versions published after Cutoff
  // (or at no known time) are passed over, except the keys in Exempt.
  std::optional<std::chrono::system_clock::time_point> Cutoff;
  std::string Age;  // the minimum release age, for messages
  std::set<std::string, std::less<>> Exempt;
  // The project's extensions of this name, added to each version as it is
  // examined; they must outlive the document's use.
  std::vector<packageExtensionRule> Extensions;

  // Whether selection may choose c.
  bool eligible(const candidate& c) const;
  // The publication time of a version as the document writes it; empty
  // when it has none.
  std::string_view published(std::string_view key) const;
};

using packumentPtr = std::shared_ptr<packument>;

// Parses a document: it must be an object whose "versions" member is an
// object. The versions themselves are not read here.
Result<packumentPtr> decodePackument(std::string_view name, std::string bytes);

// Reads one version's object with the usual typing; name labels the errors.
Result<versionMetadata> decodeVersion(std::string_view name, std::string_view key, const json::Value& value);

// The chosen version of a range and its examined metadata: the tarball URL
// sanitized, the integrity present, the name and version consistent.
struct selected {
  semver::Version Version;
  metadataPtr Metadata;
};

// The highest version satisfying range; only that version is examined.
Result<selected> selectVersion(std::string_view name, const semver::Range& range, packument& doc);
// The highest version satisfying every range; when none satisfies them
// all, the highest satisfying all but the last, and so on down to the
// first alone.
Result<selected> selectVersionForAll(std::string_view name, std::span<const semver::Range* const> ranges,
                                     packument& doc);
// The highest version in range that selection may choose, whose metadata
// reads and that accept takes; none when no version does. A version whose
// metadata cannot be read is passed over, and accept's error ends the search.
Result<std::optional<selected>> selectAccepted(std::string_view name, const semver::Range& range, packument& doc,
                                               const std::function<Result<bool>(const selected&)>& accept);
// The version that the document's dist-tag names.
Result<selected> selectTag(std::string_view name, std::string_view tag, packument& doc);

// The examined metadata of the version whose key is exactly key; null when
// the document has no such version.
Result<metadataPtr> examineKey(std::string_view name, std::string_view key, packument& doc);

// The URL without query and fragment; rejects what is no http(s) URL and
// what carries credentials.
Result<std::string> sanitizeTarballURL(std::string_view url);

struct registryDependency {
  std::string RegistryName;  // the package actually fetched
  specifier::Specifier Specifier;
};

// Reads one dependency declared in registry metadata as the registry's
// own clients read it (see specifier::ParsePublished); label names the
// dependent in messages.
Result<registryDependency> parseRegistryDependency(std::string_view label, std::string_view name,
                                                   std::string_view text);

// The error for a published dependency value that cannot be read; it says
// when white space is in it.
Error unsupportedSpecifier(std::string_view label, std::string_view name, std::string_view text);

// name@version, and that followed by the digest of the resolution context
// and of the scope of overrides.
std::string packageBaseID(std::string_view name, std::string_view version);
std::string packageID(std::string_view name, std::string_view version,
                      const std::map<std::string, std::string, std::less<>>& context,
                      const std::vector<std::string>& overrideScope = {});

}  // namespace zelk::resolve
