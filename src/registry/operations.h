#pragma once

#include <string_view>

#include "platform/url.h"

namespace zelk::registry {

// The metadata URL of a package: the registry's path, then the name
// escaped as one path segment (a scope keeps its "@", its "/" becomes %2F).
platform::URL packageURL(const platform::URL& registry, std::string_view name);

}  // namespace zelk::registry
