#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "manifest/manifest.h"
#include "workspace/workspace.h"

namespace zelk::pack {

// The manifest's publishConfig member.
struct publishConfig {
  // The cleaned relative publish directory; empty when not configured.
  std::string Directory;
  // Every member of the publishConfig object as raw JSON text.
  manifest::NameMap<std::string> Raw;
};

Result<publishConfig> readPublishConfig(const manifest::Manifest& m);

// The package.json that goes into the archive: publishConfig overrides
// applied, workspace: dependencies rewritten to publishable ranges,
// members sorted, two-space indentation and one final line feed. project
// is null outside a workspace.
Result<std::string> packedManifest(const manifest::Manifest& m, const workspace::Project* project,
                                         const manifest::NameMap<std::string>& publishRaw);

// A compact object with its members in ascending byte order.
Result<std::string> marshalSortedObject(const manifest::NameMap<std::string>& members);

// The location of the first string beginning with "workspace:" in v,
// depth first, object members by name: "overrides.name", "files[0]".
bool findWorkspaceValue(const json::Value& v, const std::string& location, std::string& found);

}  // namespace zelk::pack
