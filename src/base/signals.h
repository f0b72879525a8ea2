#pragma once

#include "base/context.h"

namespace zelk {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread (and so
// in every thread it starts afterwards) and starts one watcher thread that
// cancels ctx when any of them arrives. Call it first in main, before any other thread exists.
// Child processes must unblock the signals again before they exec.
void CancelOnSignals(const Context& ctx);

}  // namespace zelk
