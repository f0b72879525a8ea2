#pragma once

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

struct WorkspaceFile {
  std::string Path;
  std::vector<std::string> Packages;  // its "packages" patterns, as written
};

// Reads dir's pnpm-workspace.yaml; nothing when there is none.
Result<std::optional<WorkspaceFile>> ReadWorkspaceFile(const std::string& dir);

// The workspace patterns of the project whose root is dir and whose
// package.json is m: its "workspaces", else the workspace file's
// "packages". When both name patterns, they must be the same.
Result<std::vector<std::string>> WorkspacePatterns(const std::string& dir, const manifest::Manifest& m);

}  // namespace zelk::workspace
