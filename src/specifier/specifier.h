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
  // A value zelk reads but does not install, such as a local path, a URL or
  // a git repository; only Raw is meaningful.
  KindUnsupported = 4,
};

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
Error ValidatePackageName(std::string_view name);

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
Error ValidateWorkspaceName(std::string_view name);

}  // namespace zelk::specifier
