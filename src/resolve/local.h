#pragma once

// Local directories that dependencies name: where each lies from the
// project root, and those inside the root, which are importers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "manifest/manifest.h"
#include "workspace/workspace.h"

namespace zelk::resolve {

// The local directories inside the project root that the root and the
// workspace packages link, by project-relative path with their manifests,
// each once; the directories those link in turn are included. "~/" leads
// from home. A directory that does not exist is an importer that declares
// nothing, and a warning for missing when given.
Result<std::vector<std::pair<std::string, manifest::ManifestPtr>>> localImporters(
    const workspace::Project& project, std::string_view home, std::vector<std::string>* missing = nullptr);

// The project-relative path of a local directory a manifest in dir
// declares; "~/" leads from home, the user's home directory (empty: unset).
Result<std::string> localTarget(const std::string& root, const std::string& dir, std::string_view path,
                                std::string_view home);

}  // namespace zelk::resolve
