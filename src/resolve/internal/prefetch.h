#pragma once

// A registry that fetches the documents the resolver announces ahead of its
// requests, on a few threads of its own, and answers each request from
// them. The resolver still consumes in its own order: what it gets for a
// name, success or failure, is what a request at that point would give.
//
// A document announced with the range it is wanted in looks further ahead
// as soon as it arrives: the dependencies of the version the walk will most
// likely choose (see likelyChoice) are announced in turn, long before the
// walk reaches it. A wrong guess costs a fetch, never a result.

#include <atomic>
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
#include "resolve/metadata.h"
#include "resolve/types.h"

namespace zelk::resolve {

struct PrefetchLimits {
  size_t Workers = Parallelism{}.MetadataRequests;  // documents in flight at once
  size_t HeldBytes = Parallelism{}.HeldBytes;       // fetched documents not yet asked for; no new fetch starts above it

  // The documents' share of an install's parallelism.
  static PrefetchLimits Of(const Parallelism& p) { return {p.MetadataRequests, p.HeldBytes}; }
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
  // The document decoded, as fetchDocument gives it; the decoding of a
  // prefetched one was done on the thread that fetched it.
  Result<packumentPtr> GetDocument(const Context& ctx, std::string_view name);
  // Queues names not seen yet in this run; each name is fetched once.
  void Prefetch(std::span<const std::string> names) override;
  // As Prefetch, and each document, when it arrives, announces the
  // dependencies of its likely choice for the ranges announced so far.
  void Announce(std::span<const registryDependency> wanted);
  std::vector<std::string> Secrets() const override { return inner_.Secrets(); }
  std::string RegistryURL(std::string_view name) const override { return inner_.RegistryURL(name); }
  void RequestPublishTimes() override { inner_.RequestPublishTimes(); }

  // Requests answered from a prefetch; for tests and benchmarks.
  size_t served() const;

 private:
  enum class phase { queued, running, done, taken };
  struct entry {
    phase state = phase::queued;
    // The request's failure, else the decoding of what arrived.
    std::optional<Error> failure;
    std::optional<Result<packumentPtr>> document;
    std::string undecoded;  // the bytes that arrived, when they could not be decoded
    size_t bytes = 0;       // of the document held
    std::vector<specifier::Specifier> wanted;  // the ranges announced for it before it arrived
    // The ranges whose choice was looked further into already: a package
    // that depends on itself, or a cycle of them, announces one again.
    std::vector<std::string> followed;
  };

  void work();
  // Queues one name (and its range, if any) under the lock; false when it
  // was seen before.
  bool enqueue(const std::string& name, const specifier::Specifier* wanted);
  // One more worker for every queued name nobody waits to take, up to the
  // limit; under the lock.
  void grow();
  // What a fetch that began earlier brought, handed to the first request
  // for its name (waiting while it is under way); empty when the name was
  // not fetched ahead and the request is the caller's own.
  struct arrival {
    std::optional<Error> failure;
    std::optional<Result<packumentPtr>> document;
    std::string undecoded;
  };
  Result<std::optional<arrival>> claim(const Context& ctx, std::string_view name);

  Context ctx_;
  Registry& inner_;
  PrefetchLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, entry, std::less<>> entries_;  // every name met in this run
  std::deque<std::string> queue_;
  size_t held_ = 0;
  size_t idle_ = 0;
  std::atomic<size_t> served_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zelk::resolve
