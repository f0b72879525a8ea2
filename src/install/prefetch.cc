/*
 * Registry archives are fetched ahead of the install walk on worker threads, limited by a transfer
 * count and a byte budget, and handed to the walk when it asks. startPrefetch chooses from the
 * plan the archives that are neither made locally, unsupported nor cached. The constructor removes
 * duplicates and starts the workers. Workers take items in order under mutex_ while held plus
 * underway bytes stay under heldBytes. Download takes finished bytes, waits while a worker is
 * running the item, and otherwise fetches through the inner downloader itself.
 */
#include "install/internal/prefetch.h"

#include <algorithm>
#include <system_error>

#include "platform/fs.h"
#include "store/cache.h"

namespace zelk::install {

namespace {

// The URL and integrity together name an item, so one URL with two integrities makes two items.
std::string keyOf(std::string_view url, std::string_view integrity) {
  std::string key;
  key.reserve(url.size() + 1 + integrity.size());
  key.append(url).append("\n").append(integrity);
  return key;
}

}  // namespace

std::unique_ptr<prefetchingDownloader> startPrefetch(const Context& ctx, store::Downloader& inner,
                                                     const std::string& cacheDir, const installPlan& plan,
                                                     const Parallelism& parallelism) {
  if (parallelism.Transfers <= 1) return nullptr;
  std::vector<archiveSource> archives;
  for (const plannedPackage& p : plan.packages) {
    // Local archives and repositories are not downloaded.
    if (lockfile::MadeLocally(p.pkg->Source)) continue;
    if (!p.unsupported.empty()) continue;  // not placed here
    // An archive already in the cache is the walk's to verify and count.
    if (platform::Lstat(store::artifactPath(cacheDir, *p.pkg)).ok()) continue;
    archives.push_back({p.pkg->Resolved, p.pkg->Integrity});
  }
  if (archives.empty()) return nullptr;
  return std::make_unique<prefetchingDownloader>(ctx, inner, archives, prefetchLimits{.transfers = parallelism.Transfers, .heldBytes = parallelism.HeldBytes});
}

prefetchingDownloader::prefetchingDownloader(const Context& ctx, store::Downloader& inner,
                                             const std::vector<archiveSource>& archives, prefetchLimits limits)
    : ctx_(Context::WithCancel(ctx)), inner_(inner), limits_(limits) {
  for (const archiveSource& a : archives) {
    // A duplicate is dropped, and order_ keeps each archive in the order it was first seen.
    if (items_.try_emplace(keyOf(a.url, a.integrity)).second) order_.push_back(a);
  }
  // Holding the lock keeps every new worker waiting until all threads are started.
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < limits_.transfers && i < order_.size(); ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the walk fetches what no worker takes
    }
  }
}

prefetchingDownloader::~prefetchingDownloader() {
  // Cancelling ends inner downloads and waits on ctx_. The notify is made under the lock so that
  // no worker misses it between checking and sleeping.
  ctx_.Cancel();
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
}

void prefetchingDownloader::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // For example, with heldBytes 100, held 60 and underway 50, the total of 110 makes the worker
    // sleep until Download takes bytes. The check runs before a start, so one archive can still go
    // past the budget.
    changed_.wait(lock,
                  [&] { return ctx_.Done() || next_ == order_.size() || held_ + underway_ < limits_.heldBytes; });
    if (ctx_.Done() || next_ == order_.size()) return;
    const archiveSource& source = order_[next_++];
    item& it = items_.find(keyOf(source.url, source.integrity))->second;
    if (it.state != phase::queued) continue;  // the walk took it over
    it.state = phase::running;
    // The lock is released for the transfer so that Download and the other workers can go on.
    lock.unlock();
    // A repeated request states its length again.
    auto sized = [this, &it](size_t length) {
      std::lock_guard guard(mutex_);
      // The new length replaces the old one instead of adding to it: a length of 40 restated as 50
      // raises underway by 10.
      underway_ = underway_ - it.stated + length;
      it.stated = length;
      peak_ = std::max(peak_, held_ + underway_);
    };
    Result<std::string> bytes = inner_.DownloadSized(ctx_, source.url, source.integrity, sized);
    lock.lock();
    // The stated length leaves underway whether the transfer worked or not, and only a success
    // adds to held.
    underway_ -= it.stated;
    it.stated = 0;
    if (bytes.ok()) {
      held_ += bytes->size();
      peak_ = std::max(peak_, held_ + underway_);
      it.bytes = std::move(*bytes);
      it.state = phase::done;
    } else {
      it.state = phase::failed;
    }
    changed_.notify_all();
  }
}

Result<std::string> prefetchingDownloader::Download(const Context& ctx, std::string_view url,
                                                    std::string_view integrity) {
  // Registered before the lock is taken: the callback runs at once on this
  // thread when ctx has already ended.
  OnDoneScope wake(ctx, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  // Keys that were never prefetched go straight to the inner downloader.
  std::unique_lock lock(mutex_);
  auto found = items_.find(keyOf(url, integrity));
  if (found == items_.end()) {
    lock.unlock();
    return inner_.Download(ctx, url, integrity);
  }
  item& it = found->second;
  // This waits only while a worker is running the item, and the OnDoneScope callback wakes it when
  // ctx ends.
  changed_.wait(lock, [&] { return it.state != phase::running || ctx.Done(); });
  if (it.state == phase::running) return ctx.Err();
  if (it.state == phase::done) {
    // Giving the bytes away lowers held, and the notify lets a worker held back by the budget
    // start the next item.
    it.state = phase::taken;
    held_ -= it.bytes.size();
    ++served_;
    changed_.notify_all();
    return std::move(it.bytes);
  }
  // A queued item marked taken is skipped by the workers, and a failed one is fetched again here.
  it.state = phase::taken;
  lock.unlock();
  return inner_.Download(ctx, url, integrity);
}

size_t prefetchingDownloader::inFlight() const {
  std::lock_guard lock(mutex_);
  return held_ + underway_;
}

size_t prefetchingDownloader::peakInFlight() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

size_t prefetchingDownloader::served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

}  // namespace zelk::install
