#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "manifest/manifest.h"

// The workspace file that pnpm projects keep beside their root
// package.json, read for the packages it selects.
namespace zelk::workspace {

inline constexpr std::string_view kWorkspaceFileName = "pnpm-workspace.yaml";

// Catalogs by name ("default" for the file's "catalog"), each a map of
// package names to the dependency values that "catalog:" stands for.
using Catalogs = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

struct WorkspaceFile {
  std::string Path;
  std::vector<std::string> Packages;  // its "packages" patterns, as written
  workspace::Catalogs Catalogs;
};

// Reads dir's pnpm-workspace.yaml; nothing when there is none.
Result<std::optional<WorkspaceFile>> ReadWorkspaceFile(const std::string& dir);

// The workspace patterns of a project whose package.json is m and whose
// workspace file is file: its "workspaces", else the file's "packages".
// When both name patterns, they must be the same.
Result<std::vector<std::string>> WorkspacePatterns(const manifest::Manifest& m, const std::optional<WorkspaceFile>& file);
// The same, reading the workspace file of dir.
Result<std::vector<std::string>> WorkspacePatterns(const std::string& dir, const manifest::Manifest& m);

// The value that a "catalog:" or "catalog:<name>" value (raw) of the
// dependency name stands for; the error names the manifest, the
// dependency and the catalog.
Result<std::string> CatalogValue(const Catalogs& catalogs, std::string_view manifestPath, std::string_view field,
                                 std::string_view name, std::string_view raw);
// Whether a dependency value is one that a catalog stands for.
bool IsCatalogValue(std::string_view raw);

// m with every "catalog:" dependency value replaced by its catalog's; m
// itself when it has none, or when there are no catalogs at all. A value
// no catalog holds is an error when strict, and left as written otherwise.
Result<manifest::ManifestPtr> WithCatalogs(const Catalogs& catalogs, manifest::ManifestPtr m, bool strict);

}  // namespace zelk::workspace
