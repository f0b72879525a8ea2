#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "semver/version.h"
#include "specifier/specifier.h"

namespace zelk::manifest {

// The name of one of the four dependency members of package.json.
using DependencyField = std::string;

inline const DependencyField FieldDependencies = "dependencies";
inline const DependencyField FieldDevDependencies = "devDependencies";
inline const DependencyField FieldOptionalDependencies = "optionalDependencies";
inline const DependencyField FieldPeerDependencies = "peerDependencies";

// The order in which every part of zelk walks the dependency members.
inline const std::array<DependencyField, 4> DependencyFields = {
    FieldDependencies, FieldDevDependencies, FieldOptionalDependencies, FieldPeerDependencies};

struct PeerDependencyMeta {
  bool Optional = false;
};

// Maps keyed by names iterate in ascending byte order and accept
// std::string_view lookups.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

// Declarations a project adds to the published packages that a
// packageExtensions key ("name" or "name@range") matches. Values are kept
// as written; a package's own declaration of a name wins over these.
struct PackageExtension {
  NameMap<std::string> Dependencies;
  NameMap<std::string> OptionalDependencies;
  NameMap<std::string> PeerDependencies;
  NameMap<PeerDependencyMeta> PeerDependenciesMeta;
};

// One parsed package.json. Built once by Parse and only read afterwards;
// code that needs a changed document works on a copy of Raw.
struct Manifest {
  // The path given to Read or Parse.
  std::string Path;
  // A private copy of the file's bytes.
  std::string Source;
  // Empty when the member is absent or "".
  std::string Name;
  std::optional<semver::Version> Version;
  bool Private = false;
  // Workspace patterns as written, in written order.
  std::vector<std::string> Workspaces;
  // Always holds the four DependencyFields; a missing member maps to an
  // empty dictionary.
  std::map<DependencyField, NameMap<specifier::Specifier>, std::less<>> Dependencies;
  NameMap<PeerDependencyMeta> PeerDependenciesMeta;
  NameMap<std::string> Scripts;
  // An installed package's scripts whose value is not a string, which it
  // does not have as scripts; in ascending byte order.
  std::vector<std::string> IgnoredScripts;
  NameMap<bool> AllowScripts;
  // The allowScripts keys whose value is {"sandbox": false}.
  NameMap<bool> UnconfinedScripts;
  // "zelk": {"minimumReleaseAge": "7d", "minimumReleaseAgeExclude": [...]}:
  // versions published less long ago are not chosen, except the names and
  // name@version entries listed.
  std::optional<std::chrono::minutes> MinimumReleaseAge;
  std::vector<std::string> MinimumReleaseAgeExclude;
  // "zelk": {"scriptEnvironment": ["NAME", ...]}: variables of the
  // environment that dependency scripts get beyond the ones they always
  // get; in written order.
  std::vector<std::string> ScriptEnvironment;
  // "zelk": {"hoist": false, "hoistPattern": [...], "publicHoistPattern":
  // [...]}: which packages are linked by name for undeclared lookups.
  std::optional<bool> Hoist;
  std::optional<std::vector<std::string>> HoistPattern;
  std::optional<std::vector<std::string>> PublicHoistPattern;
  // "zelk": {"nodeLinker": "hoisted"}: the layout of the trees, "isolated"
  // or "hoisted".
  std::optional<std::string> NodeLinker;
  // "zelk": {"packageExtensions": {...}}, over "pnpm": {"packageExtensions":
  // {...}} for a key both write; by key.
  NameMap<PackageExtension> PackageExtensions;
  // Every top-level member as its JSON text exactly as written, the
  // interpreted members included.
  NameMap<std::string> Raw;

  // The dependencies of one field; empty for an unknown field.
  const NameMap<specifier::Specifier>& DependenciesOf(std::string_view field) const;
};

using ManifestPtr = std::shared_ptr<const Manifest>;

// A member of package.json that holds a value zelk cannot accept.
//   Path  the manifest's path
//   Field the member path: "version", "dependencies.lodash",
//         "peerDependenciesMeta.react.optional", "workspaces[2]"
//   Value the offending value as JSON: the text as written for a value of the
//         wrong type, otherwise the offending text encoded as a JSON string;
//         the message shows it on one line, cut to a readable length
//   Err   the cause, which is also the wrapped error
class FieldError final : public ErrorNode {
 public:
  FieldError(std::string path, std::string field, std::string value, Error err)
      : ErrorNode({err}), Path(std::move(path)), Field(std::move(field)), Value(std::move(value)), Err(err) {}
  std::string Message() const override;

  std::string Path;
  std::string Field;
  std::string Value;
  Error Err;
};

// Reads the file at path and parses it.
Result<ManifestPtr> Read(const std::string& path);

// Reads an installed package's package.json as published packages write
// it: it must be a JSON object; name and version, when present, must be
// strings; nothing else is judged. Scripts are the string members of
// scripts, the others are listed in IgnoredScripts. The version is kept
// only when it is a valid version; Raw holds every member. Messages, and
// the manifest's Path, name the file as shownAs when given.
Result<ManifestPtr> ReadInstalled(const std::string& path, std::string_view shownAs = {});

// An allowScripts key: a package name, optionally followed by "@" and a
// range ("esbuild", "esbuild@0.20.2", "@scope/pkg@1.2.3 || 1.2.4").
struct ApprovalKey {
  std::string_view Name;
  std::string_view Range;
  bool HasRange = false;
};
ApprovalKey SplitApprovalKey(std::string_view key);

// Whether an approval key names a source in place of a range: "git+…",
// "git://…", "file:…", "http://…" or "https://…".
bool IsSourceApproval(std::string_view range);

// Whether root's allowScripts trusts the scripts of name at version: some
// true entry matches it and no matching entry is false. origin is empty
// for a registry package, which keys with a range or none match (none:
// every version); a package from another source is matched only by keys
// that name exactly that source (origin, such as "git+https://host/r.git",
// "file:pkg.tgz" or "https://host/pkg.tgz"; a git key's "#…" is ignored).
bool ScriptsAllowed(const Manifest& root, std::string_view name, std::string_view version,
                    std::string_view origin = {});

// Whether the trusted scripts of name at version from origin run confined:
// no entry {"sandbox": false} of root's allowScripts matches it.
bool ScriptsConfined(const Manifest& root, std::string_view name, std::string_view version,
                     std::string_view origin = {});

// Parses the bytes of a package.json; path is used for messages and kept
// in the manifest.
Result<ManifestPtr> Parse(std::string_view path, std::string_view bytes);

}  // namespace zelk::manifest
