#pragma once

// The root manifest's packageExtensions: declarations added to the
// published packages a key matches, before anything of theirs is resolved.

#include <string>
#include <string_view>
#include <vector>

#include "lockfile/types.h"
#include "manifest/manifest.h"
#include "resolve/metadata.h"

namespace zelk::resolve {

// The extensions of root as the lockfile's settings record them.
lockfile::Dict<lockfile::PackageExtension> recordExtensions(const manifest::Manifest& root);

// The extensions whose key names name, in key order; their versions are
// matched when a version is examined.
std::vector<packageExtensionRule> extensionsFor(const lockfile::Dict<lockfile::PackageExtension>& extensions,
                                                std::string_view name);

// Adds to meta, the metadata of version, what the rules that match the
// version declare: a name meta already declares in a table keeps its own
// value, and of two rules the one with the smaller key wins.
void extendVersion(versionMetadata& meta, const semver::Version& version,
                   const std::vector<packageExtensionRule>& rules);

// One line per declaration, for messages: "acorn@8 dependencies.x ^1".
std::vector<std::string> extensionsText(const lockfile::Dict<lockfile::PackageExtension>& extensions);

}  // namespace zelk::resolve
