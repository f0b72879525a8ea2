#pragma once

// Archives fetched ahead of the installer's walk: a Downloader that
// downloads, a few at a time and in the order of use, the archives it was
// told of, holds each in memory until the walk asks for it, and answers the
// walk from them. The walk still meets every outcome at its own point: a
// transfer not begun yet it makes itself, one under way it waits for, and
// a failed one it repeats, so it reports the failure as it would have.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/parallelism.h"
#include "install/internal/plan.h"
#include "store/downloader.h"

namespace zelk::install {

struct archiveSource {
  std::string url;
  std::string integrity;
};

struct prefetchLimits {
  size_t transfers = 4;
  // Archives downloaded and not asked for yet, with the stated lengths of
  // those under way; no transfer starts while they reach it. One archive
  // larger than this still comes, alone.
  size_t heldBytes = Parallelism{}.HeldBytes;
};

class prefetchingDownloader final : public store::Downloader {
 public:
  // Starts downloading archives from inner, in order; inner must be safe
  // to call from several threads at once. The transfers run under a child
  // of ctx; they end with it, or with this object.
  prefetchingDownloader(const Context& ctx, store::Downloader& inner, const std::vector<archiveSource>& archives,
                        prefetchLimits limits = {});
  // Stops every transfer and waits for the workers.
  ~prefetchingDownloader() override;
  prefetchingDownloader(const prefetchingDownloader&) = delete;
  prefetchingDownloader& operator=(const prefetchingDownloader&) = delete;

  Result<std::string> Download(const Context& ctx, std::string_view url, std::string_view integrity) override;
  // What comes ahead comes from inner, as checked as inner checks it.
  bool VerifiesIntegrity() const override { return inner_.VerifiesIntegrity(); }

  // The bytes held and announced by transfers under way now, the most of
  // them at once, and the requests answered from the archives fetched
  // ahead; for tests and benchmarks.
  size_t inFlight() const;
  size_t peakInFlight() const;
  size_t served() const;

 private:
  enum class phase { queued, running, done, failed, taken };
  struct item {
    phase state = phase::queued;
    std::string bytes;
    size_t stated = 0;  // the length its transfer under way announced
  };

  void work();

  Context ctx_;
  store::Downloader& inner_;
  prefetchLimits limits_;
  std::vector<archiveSource> order_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, item, std::less<>> items_;  // by url, line feed, integrity
  size_t next_ = 0;
  size_t held_ = 0;      // downloaded, not asked for yet
  size_t underway_ = 0;  // stated by the transfers under way
  size_t peak_ = 0;
  size_t served_ = 0;
  std::vector<std::thread> workers_;
};

// The downloader of the packages of plan fetched ahead, in plan order, those
// whose archives cacheDir lacks, with the parallelism's transfers and held
// bytes; none when nothing is to be fetched or transfers is 1.
std::unique_ptr<prefetchingDownloader> startPrefetch(const Context& ctx, store::Downloader& inner,
                                                     const std::string& cacheDir, const installPlan& plan,
                                                     const Parallelism& parallelism);

}  // namespace zelk::install
