#pragma once

// The zelk.lock record: one complete resolution of a project. The resolver
// builds it, Marshal/Write store it, Read/Parse load it, and nothing is
// trusted before Validate has accepted it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::lockfile {

// A dictionary keyed by text, walked in ascending byte order. Missing is set
// by the decoder when the member was absent or null: the file then lacks a
// table it must have, which validation rejects. A dictionary built in code is
// present, empty or not.
template <class V>
class Dict : public std::map<std::string, V, std::less<>> {
 public:
  using std::map<std::string, V, std::less<>>::map;
  bool Missing = false;
};

struct PeerMeta {
  bool Optional = false;
  bool operator==(const PeerMeta&) const = default;
};

// The declarations a packageExtensions entry adds to the packages it
// matches, as the root manifest writes them.
struct PackageExtension {
  Dict<std::string> Dependencies;
  Dict<std::string> OptionalDependencies;
  Dict<std::string> PeerDependencies;
  Dict<PeerMeta> PeerDependenciesMeta;
  bool operator==(const PackageExtension&) const = default;
};

// What the resolution kept to besides the manifests: the release age,
// the overrides and the package extensions. A resolution holds the packages of every platform, so
// OS, CPU and Libc are empty, unless the record was read from a lockfile
// of version 1, which holds one platform's packages: that one.
struct Settings {
  std::string OS;
  std::string CPU;
  std::string Libc;  // may be empty
  // The minimum release age in its shortest form ("7d"); empty when none.
  std::string MinimumReleaseAge;
  // Names and name@version exempt from it, sorted.
  std::vector<std::string> MinimumReleaseAgeExclude;
  // The root manifest's overrides and resolutions, one list per rule: the
  // selectors (name or name@range) of the packages it is scoped to and of
  // the one it replaces, then the specifier put in place
  // (["debug@2", "ms", "2.0.0"]). Sorted and unique. Omitted when empty.
  std::vector<std::vector<std::string>> Overrides{};
  // The root manifest's packageExtensions by key ("name" or "name@range").
  // Omitted when empty.
  Dict<PackageExtension> PackageExtensions{};
};

// One workspace package, keyed by its project-relative path.
struct Workspace {
  std::string Name;
  std::string Version;  // empty when the manifest has none
  std::string Path;     // equal to its key
};

// One declared dependency and what it resolved to.
struct Dependency {
  std::string Specifier;   // exactly as declared
  std::string Resolution;  // a package key, or "workspace:" + a workspace key
  std::string Alias;       // the aliased registry name of an "npm:" alias
  std::string Skipped;     // "platform", "shadowed" or "unavailable"
};

// The declarations of the root or of one workspace package.
struct Importer {
  Dict<Dependency> Dependencies;
  Dict<Dependency> DevDependencies;
  Dict<Dependency> OptionalDependencies;
  Dict<Dependency> PeerDependencies;
  Dict<PeerMeta> PeerDependenciesMeta;
  // Required peers of the importer's packages that nothing declared
  // provides, installed beside them. Omitted when empty.
  Dict<Dependency> AutoInstalledPeers;
};

// One snapshot of a package, stored under its identity key: a registry
// package, or one whose archive comes from a URL, a local file or a git
// repository (Source says which).
struct Package {
  std::string Name;  // the registry name (the aliased package for an alias); the archive's name for a source
  std::string Version;
  // The tarball URL; for a source: the archive's URL ("tarball"), its path
  // relative to the project root ("file"), or the repository ("git").
  std::string Resolved;
  std::string Integrity;  // for a source, the sha512 of the archive zelk installs
  std::string Source;     // empty for the registry, else kSourceTarball, kSourceFile, kSourceDirectory or kSourceGit
  std::string Commit;     // for git: the 40-hex commit the archive was packed from
  Dict<Dependency> Dependencies;
  Dict<Dependency> OptionalDependencies;
  Dict<std::string> PeerDependencies;  // name -> range text
  Dict<PeerMeta> PeerDependenciesMeta;
  Dict<std::string> PeerContext;        // peer name -> provider's exact version
  Dict<std::string> ResolutionContext;  // name -> provider descriptor
  std::vector<std::string> OS;
  std::vector<std::string> CPU;
  std::vector<std::string> Libc;
  // Required peers of its dependencies that nothing visible provides,
  // installed in its node_modules beside them. Omitted when empty.
  Dict<Dependency> AutoInstalledPeers;
  // The scope of overrides its dependencies were resolved under: the
  // leading selectors of some settings override, short of the last; part
  // of the identity key. Empty outside every scoped override; omitted then.
  std::vector<std::string> OverrideScope;
};

// The format version written and the only one read. A change keeps it only
// when every file that does not use the change keeps its bytes and its
// meaning, and a zelk made before the change refuses every file that uses
// it: a new member omitted when empty (strict decoding rejects it as
// unknown), or a new value that older validation rejects. Removing or
// renaming a member, writing one even when empty, or changing what a value
// means or how it is spelled (keys, descriptors, resolutions) takes a new
// version. Validate refuses any other version with "unsupported zelk.lock
// version %d (expected %d)"; an unknown member is reported first, as
// decoding comes before validation.
// Version 2: every platform's packages, settings without a platform,
// registry archives relative to their registry.
inline constexpr int64_t kLockfileVersion = 2;
// The older version still read: Parse brings it to the current one (its
// settings keep the one platform it holds).
inline constexpr int64_t kFirstLockfileVersion = 1;

struct File {
  int64_t LockfileVersion = 0;
  // Qualified: a member may not reuse the name of the type it is declared with.
  lockfile::Settings Settings;
  Dict<Importer> Importers;
  Dict<Workspace> Workspaces;
  Dict<Package> Packages;
};

// The importer key of the project root.
inline constexpr std::string_view kRootImporter = ".";
// The directory of the importer whose key is path: root itself, as given,
// for the project root, else path joined to root.
std::string ImporterDir(std::string_view root, std::string_view path);
// The prefix of a resolution that names a workspace package.
inline constexpr std::string_view kWorkspaceResolutionPrefix = "workspace:";
// The prefix of a resolution that names a local directory: the directory
// relative to the project root follows. One inside the root is an importer.
inline constexpr std::string_view kLinkResolutionPrefix = "link:";

// The sources of a package that does not come from the registry.
inline constexpr std::string_view kSourceTarball = "tarball";  // an archive at an http(s) URL
inline constexpr std::string_view kSourceFile = "file";        // an archive in a local file
inline constexpr std::string_view kSourceGit = "git";          // a commit of a git repository
// The packed files of a local directory outside the project root, which
// is recorded by its path from the root and the digest of its archive.
inline constexpr std::string_view kSourceDirectory = "directory";

// Whether zelk reads or makes the archive of a package itself (a local
// file, a local directory, a git commit) rather than downloading it.
inline bool MadeLocally(std::string_view source) {
  return source == kSourceFile || source == kSourceDirectory || source == kSourceGit;
}

// The reserved resolution-context entry that tells a source package from a
// registry package of the same name and version; no package is so named.
inline constexpr std::string_view kSourceContextEntry = ":source";
// Its descriptor: source ":" resolved, then "#" commit for git.
std::string SourceDescriptor(std::string_view source, std::string_view resolved, std::string_view commit);

// Skipped reasons.
inline constexpr std::string_view kSkippedPlatform = "platform";
inline constexpr std::string_view kSkippedShadowed = "shadowed";
inline constexpr std::string_view kSkippedUnavailable = "unavailable";

// A lockfile of the current version with the given settings and empty tables.
File New(const lockfile::Settings& settings);
// An importer or package with all of its tables present and empty.
Importer NewImporter();
Package NewPackage();

// The identity key of a snapshot of name at version whose resolution depends
// on the given providers: name@version when the context is empty, otherwise
// followed by the hexadecimal SHA-256 of the sorted "name=descriptor" lines
// in parentheses. The resolver computes keys with it before the snapshot exists.
// A snapshot resolved under a scope of overrides adds one line
// ">override=" + selector per selector of the scope to the digested text.
std::string PackageID(std::string_view name, std::string_view version,
                      const std::map<std::string, std::string, std::less<>>& context,
                      const std::vector<std::string>& overrideScope = {});

// The descriptors that resolution contexts record for a provider: a
// registry package as name@version, a workspace package as
// "workspace:" + its key + "@" + its version (empty when it has none).
std::string PackageDescriptor(std::string_view name, std::string_view version);
std::string WorkspaceDescriptor(std::string_view key, std::string_view version);

// Validation rejects any record that is inconsistent; the first violation
// found is returned. A null file fails as such.
Status Validate(const File* file);
inline Status Validate(const File& file) { return Validate(&file); }

// The canonical bytes of a valid record: two-space indentation, fields in
// declaration order, keys sorted, one final line feed.
Result<std::string> Marshal(const File& file);
// Strict decoding of one JSON document followed by validation; a
// document of kFirstLockfileVersion is read as the current version.
Result<File> Parse(std::string_view bytes);
// Reads and parses the file at path; failures name the path.
Result<File> Read(const std::string& path);
// Replaces the file at path atomically with the canonical bytes of file.
Status Write(const std::string& path, const File& file);

// The identity key of a snapshot: PackageID of its name, version and
// resolution context, with the source descriptor folded into the context
// for a package that does not come from the registry.
std::string PackageKey(const Package& pkg);

// Where a registry package's archive is, when the registry that serves
// its name keeps it in the standard layout (<registry>/<name>/-/<file>):
// the path "<name>/-/<file>" relative to that registry, so that the same
// lockfile installs through any registry holding the same archives. A
// Resolved of any other form is a full URL, taken as it is.
bool IsRegistryPath(std::string_view resolved);
// tarball relative to registry (a URL ending in "/" or not) for name, when
// it lies there in the standard layout (the name's "/" written as it is or
// escaped); empty otherwise.
std::string RegistryPath(std::string_view tarball, std::string_view registry, std::string_view name);
// The registry path of any tarball URL in the standard layout for name,
// whatever registry it is on; empty otherwise. A lockfile of version 1,
// which holds full URLs, is read through it.
std::string StandardRegistryPath(std::string_view tarball, std::string_view name);
// The name a registry path is for, and its URL on a registry.
std::string_view RegistryPathName(std::string_view path);
std::string RegistryPathURL(std::string_view registry, std::string_view path);

// What the archive cache files a package's archive under, with its
// integrity: Resolved, followed by "#" and Commit when there is one.
std::string ArchiveKey(const Package& pkg);

namespace detail {

// The identity key a snapshot must be stored under.
std::string expectedPackageID(const Package& pkg);
// What a resolution stands for when compared with a resolution context:
// name@version of the snapshot, or "workspace:" + key + "@" + version of the
// workspace. A resolution naming no entry yields an empty name or version.
std::string resolutionDescriptor(const File& file, std::string_view resolution);

}  // namespace detail

}  // namespace zelk::lockfile
