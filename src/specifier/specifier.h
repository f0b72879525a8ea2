#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "semver/range.h"
#include "semver/version.h"

namespace zelk::specifier {

// Which form a dependency value takes.
enum Kind : uint8_t {
  KindRegistry = 0,   // a range, such as ^1.2.0
  KindAlias = 1,      // npm:<name>@<range>
  KindWorkspace = 2,  // workspace:<form>
  KindTag = 3,        // a distribution tag such as latest
  // A value zelk reads but does not install, such as "catalog:"; only Raw
  // is meaningful.
  KindUnsupported = 4,
  // A local directory: file:<dir>, or a path beginning with ./, ../, / or
  // ~/ (or . or .. alone). Path holds the path as written after "file:".
  KindDirectory = 5,
  // link:<dir>: a local directory linked as it is. Path holds <dir>.
  KindLink = 6,
  // A local archive: a file: value or a path ending in .tgz, .tar.gz or
  // .tar. Path holds the path as written after "file:".
  KindLocalTarball = 7,
  // An archive at an http: or https: URL, kept in Raw.
  KindTarballURL = 8,
  // A git repository: git+https:, git+ssh:, git+http:, git+file:, git:,
  // the github:, gitlab:, bitbucket: and gist: shorthands, or user/repo,
  // each with an optional #ref. Only Raw is set; the git source reads the
  // rest.
  KindGit = 9,
};

// Whether a kind names a package from somewhere other than the registry
// or the workspace: a local directory, a link, an archive or a repository.
bool IsSource(Kind kind);

// What followed "workspace:"; meaningful only for KindWorkspace.
enum WorkspaceMode : uint8_t {
  WorkspaceAny = 0,    // "*"
  WorkspaceCaret = 1,  // "^"
  WorkspaceTilde = 2,  // "~"
  WorkspaceRange = 3,  // any other range text
};

// A parsed dependency value from a manifest's dependency table.
struct Specifier {
  // The value exactly as written.
  std::string Raw;
  specifier::Kind Kind = KindRegistry;
  // The acceptable versions. For the single-character workspace modes this
  // is the empty Range, which satisfies nothing: those modes accept the
  // target workspace whatever its version.
  semver::Range Range;
  // For an alias: the registry name of the package actually fetched.
  std::string AliasName;
  specifier::WorkspaceMode WorkspaceMode = WorkspaceAny;
  // For a tag: the tag, whose version the package's document names.
  std::string Tag;
  // For a local directory, link or local archive: the path as written
  // after its protocol, relative to the directory of the manifest that
  // declares it ("." for file:.).
  std::string Path;

  // The plain range text that replaces a workspace specifier in a packed
  // or published manifest, for a target workspace at version target.
  Result<std::string> Published(const semver::Version& target) const;
};

Result<Specifier> Parse(std::string_view text);

// Reads a dependency value as registry metadata publishes it, accepting
// what the registry's own clients accept there: surrounding white space is
// trimmed, an empty value means any version, and a value that is no range
// but could name a distribution tag is KindTag. Raw keeps the value as
// published ("*" for an empty one).
Result<Specifier> ParsePublished(std::string_view text);

// Reads a dependency value as a project's manifest declares it: surrounding
// white space is trimmed (Raw holds the trimmed text) and a value that is
// no range but could name a distribution tag is KindTag. Any other value
// Parse rejects fails as it does there.
Result<Specifier> ParseDeclared(std::string_view text);

// A value that names a source zelk does not install; Raw keeps text.
Specifier Unsupported(std::string_view text);

// The registry package-name rule; an empty Error when name is valid.
Status ValidatePackageName(std::string_view name);

// An exemption from the minimum release age: a package name, or name@version
// for one version ("esbuild", "@scope/pkg@1.2.3").
struct Exemption {
  std::string_view Name;
  std::string_view Version;  // empty: every version
};
Result<Exemption> ParseExemption(std::string_view text);
// A key of overrides: a package name, optionally followed by "@" and a
// range that the versions it applies to lie in ("ms", "ms@^2.1.0",
// "@types/node@>=20").
struct OverrideSelector {
  std::string_view Name;
  std::optional<semver::Range> Range;  // unset: every version
};
Result<OverrideSelector> ParseOverrideSelector(std::string_view text);
// The workspace package-name rule: registry names plus hierarchical scoped
// names such as @org/tools/cli.
Status ValidateWorkspaceName(std::string_view name);

}  // namespace zelk::specifier
