#pragma once

// Archives fetched into the cache ahead of the installer's walk, a few at a
// time, while the walk places what is there already. The walk waits only
// for an archive whose transfer is under way; one not begun yet it fetches
// itself. A failed prefetch leaves nothing behind: the walk then meets the
// failure at its own point and reports it as it would have.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "install/cache.h"
#include "install/installer.h"
#include "lockfile/types.h"
#include "install/plan.h"

namespace zelk::install {

class artifactPrefetch {
 public:
  // Starts fetching, in order, the archives of packages that cache.Dir
  // lacks, at most transfers at once; each archive is held in memory only
  // from the end of its transfer to the end of its write.
  artifactPrefetch(const Context& ctx, const artifactCache& cache, const std::vector<const lockfile::Package*>& packages,
                   size_t transfers);
  // Stops every transfer and waits for the workers.
  ~artifactPrefetch();
  artifactPrefetch(const artifactPrefetch&) = delete;
  artifactPrefetch& operator=(const artifactPrefetch&) = delete;

  // Waits until no prefetch of the cache file name is under way (or ctx
  // ends); one not begun is left to the caller. True for the first call
  // after this prefetch stored the file.
  bool settle(const Context& ctx, const std::string& fileName);

 private:
  enum class phase { queued, running, stored, settled };
  struct item {
    const lockfile::Package* package;
    phase state = phase::queued;
  };

  void work();

  Context ctx_;
  std::string dir_;
  Downloader* fetcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, item> items_;  // by cache file name
  std::vector<std::string> order_;     // file names in the order of use
  size_t next_ = 0;
  std::vector<std::thread> workers_;
};

// The prefetch of an install with options, or none when it downloads
// nothing or fetches one archive at a time.
std::unique_ptr<artifactPrefetch> startPrefetch(const Context& ctx, const Options& options, const artifactCache& cache,
                                                const installPlan& plan);

}  // namespace zelk::install
