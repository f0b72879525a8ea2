#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "manifest/manifest.h"
#include "pack/types.h"

namespace zelk::pack {

// A string-array member of the manifest. present is false when the member
// is absent; null, another type or an empty string fails.
struct stringArray {
  std::vector<std::string> items;
  bool present = false;
};
Result<stringArray> stringArrayField(const manifest::Manifest& m, std::string_view name);

// The paths the packed manifest names: main (resolved against the files
// later, as node resolves it) and every bin target, which is executable.
struct mandatorySet {
  std::string main;
  std::set<std::string> bins;
};
Result<mandatorySet> mandatoryPaths(const manifest::Manifest& m, std::string_view packedManifest);

// The files of the package in sourceDir that go into the archive, sorted
// by path, the packed manifest first among them as package.json. A licence
// missing from the package is inherited from packageDir, then rootDir. For
// a workspace member, the ignore files of the directories from rootDir down
// to the package apply as well (workspace is then true).
Result<std::vector<archiveFile>> collectFiles(const std::string& sourceDir, const std::string& packageDir,
                                                    const std::string& rootDir, bool workspace,
                                                    const manifest::Manifest& m, const std::string& packedManifest);

// One ignore or allow-list pattern against a "/"-separated relative path.
bool patternMatches(std::string_view pattern, std::string_view path);

// The last matching pattern of the list decides; "!" negates.
bool applyPatterns(const std::vector<std::string>& patterns, std::string_view path, bool initial);

// Names that are never packed, whatever the manifest says.
bool hardExcluded(std::string_view path, bool isDirectory);

// A top-level README, LICENSE, LICENCE or COPYING file (any letter case,
// alone or with an extension): always packed.
bool mandatoryBase(std::string_view path);

}  // namespace zelk::pack
