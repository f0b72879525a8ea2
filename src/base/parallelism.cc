/*
 * Turns the job-count setting into a Parallelism. RemovalWorkers and HeldBytes keep their defaults
 * except in Sequential.
 */
#include "base/parallelism.h"

#include <algorithm>
#include <thread>

namespace zelk {

Parallelism Parallelism::Sequential() {
  Parallelism p;
  p.MetadataRequests = 0;
  p.Transfers = 1;
  p.RemovalWorkers = 1;
  return p;
}

Parallelism Parallelism::ForSetting(int n) {
  if (n == 1) return Sequential();
  // For example, n=0 on 8 cores gives 8 workers, 16 transfers and 16 documents. A negative n also
  // uses the core count, but with the floor of 4 transfers.
  const size_t workers = n > 0 ? static_cast<size_t>(n) : std::max(1u, std::thread::hardware_concurrency());
  Parallelism p;
  p.Transfers = std::max<size_t>(n == 0 ? 16 : 4, workers);
  p.MetadataRequests = std::max<size_t>(16, p.Transfers);
  return p;
}

}  // namespace zelk
