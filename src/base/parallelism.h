#pragma once

#include <cstddef>

namespace zelk {

// How much an install does at once. The command reads the setting once
// and hands this value down to every pool that needs a part of it.
struct Parallelism {
  // Registry documents in flight while resolution walks; 0 fetches each
  // one when the walk reaches it.
  size_t MetadataRequests = 16;
  // Archive transfers in flight; 1 downloads each archive when it is placed.
  size_t Transfers = 16;
  // Threads removing a previous tree; 1 removes it by one plain walk.
  int RemovalWorkers = 2;
  // Fetched bytes not asked for yet; no fetch starts while they reach it.
  // The pools that fetch ahead (documents, then archives) never run at
  // once, so each may hold all of it.
  size_t HeldBytes = size_t(64) << 20;

  // One thing at a time: nothing fetched ahead, one plain removal walk.
  static Parallelism Sequential();
  // The work of the setting n: 1 is Sequential; any other n uses n
  // workers, with at least 4 transfers; 0 uses the number of cores, with
  // at least 16 transfers. Documents in flight are at least 16.
  static Parallelism ForSetting(int n);
};

}  // namespace zelk
