#pragma once

// A lockfile is input, not authority: before a locked resolution is reused,
// every registry package must come from the registry configured for its
// name, and an archive that was never verified must carry the integrity the
// registry publishes for that version.

#include "base/context.h"
#include "base/result.h"
#include "lockfile/types.h"
#include "resolve/types.h"

namespace zelk::resolve {

// Checks the registry packages of lock against registry.
Status checkLockedSources(const Context& ctx, const lockfile::File& lock, Registry& registry, const Options& options);

}  // namespace zelk::resolve
