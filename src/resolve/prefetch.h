#pragma once

// A registry that fetches the documents the resolver announces ahead of its
// requests, on a few threads of its own, and answers each request from
// them. The resolver still consumes in its own order: what it gets for a
// name, success or failure, is what a request at that point would give.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "resolve/types.h"

namespace zelk::resolve {

struct PrefetchLimits {
  size_t Workers = 16;              // documents in flight at once
  size_t HeldBytes = size_t(24) << 20;  // fetched documents not yet asked for; no new fetch starts above it
};

class PrefetchingRegistry final : public Registry {
 public:
  // inner must be safe to call from several threads at once. The fetches
  // run under a child of ctx; they end with it, or with this object.
  PrefetchingRegistry(const Context& ctx, Registry& inner, PrefetchLimits limits = {});
  ~PrefetchingRegistry() override;
  PrefetchingRegistry(const PrefetchingRegistry&) = delete;
  PrefetchingRegistry& operator=(const PrefetchingRegistry&) = delete;

  // The document from a fetch that began earlier (waiting for it when it is
  // still in flight), else fetched now. A prefetched "not found" stands; any
  // other failure of a prefetch is repeated by a request of the caller's.
  Result<std::string> GetPackage(const Context& ctx, std::string_view name) override;
  // Queues names not seen yet in this run; each name is fetched once.
  void Prefetch(std::span<const std::string> names) override;
  std::vector<std::string> Secrets() const override { return inner_.Secrets(); }
  std::string RegistryURL(std::string_view name) const override { return inner_.RegistryURL(name); }
  void RequestPublishTimes() override { inner_.RequestPublishTimes(); }

  // Requests answered from a prefetch; for tests and benchmarks.
  size_t served() const;

 private:
  enum class phase { queued, running, done, taken };
  struct entry {
    phase state = phase::queued;
    std::optional<Result<std::string>> result;
  };

  void work();

  Context ctx_;
  Registry& inner_;
  PrefetchLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, entry, std::less<>> entries_;  // every name met in this run
  std::deque<std::string> queue_;
  size_t held_ = 0;
  size_t idle_ = 0;
  size_t served_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zelk::resolve
