#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "resolve/types.h"
#include "specifier/specifier.h"
#include "workspace/workspace.h"

namespace zelk::resolve {

// The version that a new declaration of name as wanted (a range, a
// dist-tag or an alias of either) would get in project: the newest that it
// allows within the minimum release age in force there, as a resolution
// would choose it. A name the registry does not know fails with the
// registry's answer.
Result<std::string> NewestVersion(const Context& ctx, Registry& registry, const workspace::Project& project,
                                  const Options& options, const std::string& name,
                                  const specifier::Specifier& wanted);

}  // namespace zelk::resolve
