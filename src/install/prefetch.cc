#include "install/prefetch.h"

#include <system_error>

#include "install/plan.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "registry/integrity.h"

namespace zelk::install {

std::unique_ptr<artifactPrefetch> startPrefetch(const Context& ctx, const Options& options, const artifactCache& cache,
                                                const installPlan& plan) {
  int workers = networkWorkers(options.Concurrency);
  if (options.Offline || workers <= 1 || cache.Fetcher == nullptr) return nullptr;
  std::vector<const lockfile::Package*> packages;
  packages.reserve(plan.packages.size());
  for (const plannedPackage& p : plan.packages) packages.push_back(p.pkg);
  return std::make_unique<artifactPrefetch>(ctx, cache, packages, static_cast<size_t>(workers));
}

artifactPrefetch::artifactPrefetch(const Context& ctx, const artifactCache& cache,
                                   const std::vector<const lockfile::Package*>& packages, size_t transfers)
    : ctx_(Context::WithCancel(ctx)), dir_(cache.Dir), fetcher_(cache.Fetcher) {
  for (const lockfile::Package* pkg : packages) {
    std::string name = cacheFileName(pkg->Resolved, pkg->Integrity);
    if (items_.try_emplace(name, item{pkg}).second) order_.push_back(std::move(name));
  }
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < transfers && i < order_.size(); ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the walk fetches what no worker takes
    }
  }
}

artifactPrefetch::~artifactPrefetch() {
  ctx_.Cancel();
  for (std::thread& worker : workers_) worker.join();
}

void artifactPrefetch::work() {
  std::unique_lock lock(mutex_);
  while (next_ < order_.size() && !ctx_.Done()) {
    const std::string& name = order_[next_++];
    item& it = items_.at(name);
    if (it.state != phase::queued) continue;  // the walk took it over
    it.state = phase::running;
    lock.unlock();
    // An archive already in the cache is the walk's to verify and count.
    std::string path = platform::Join(dir_, name);
    bool stored = false;
    if (!platform::Lstat(path)) {
      const lockfile::Package& pkg = *it.package;
      Result<std::string> bytes = fetcher_->Download(ctx_, pkg.Resolved, pkg.Integrity);
      stored = bytes && !registry::VerifyIntegrity(*bytes, pkg.Integrity) && storeArtifact(dir_, path, *bytes);
    }
    lock.lock();
    it.state = stored ? phase::stored : phase::settled;
    changed_.notify_all();
  }
}

bool artifactPrefetch::settle(const Context& ctx, const std::string& fileName) {
  OnDoneScope wake(ctx, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  auto found = items_.find(fileName);
  if (found == items_.end()) return false;
  item& it = found->second;
  changed_.wait(lock, [&] { return it.state != phase::running || ctx.Done(); });
  bool fresh = it.state == phase::stored;
  if (it.state != phase::running) it.state = phase::settled;
  return fresh;
}

}  // namespace zelk::install
