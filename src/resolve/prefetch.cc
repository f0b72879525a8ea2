/*
 * Wraps another registry so that documents are fetched on background threads before they are
 * requested, and each finished fetch is handed to one request. Prefetch and Announce queue names
 * under mutex_, and grow starts worker threads up to limits_.Workers. Each worker takes a queued
 * name, fetches and decodes it with the lock released, follows any announced ranges to queue
 * likely dependencies, then marks the entry done. claim marks an entry taken: unseen or queued
 * names come back empty so the caller fetches them itself, and running ones are waited for. held_
 * sums the bytes of finished, unclaimed documents, and workers stop taking names while it reaches
 * limits_.HeldBytes.
 */
#include "resolve/internal/prefetch.h"

#include <algorithm>
#include <system_error>

#include "registry/errors.h"
#include "resolve/internal/fetch.h"

namespace zelk::resolve {

PrefetchingRegistry::PrefetchingRegistry(const Context& ctx, Registry& inner, PrefetchLimits limits)
    : ctx_(Context::WithCancel(ctx)), inner_(inner), limits_(limits) {}

// stopping_ is set under the lock so that no waiting worker misses it, and cancelling ctx_ ends
// fetches in flight so that the joins do not wait on them.
PrefetchingRegistry::~PrefetchingRegistry() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ctx_.Cancel();
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// The caller holds mutex_. Returns true only the first time a name is met. Later calls only add a
// range, and only while the entry is queued or running and that range text is neither pending nor
// already followed; this is what ends cycles such as x needing y needing x.
bool PrefetchingRegistry::enqueue(const std::string& name, const specifier::Specifier* wanted) {
  auto [it, fresh] = entries_.try_emplace(name);
  entry& e = it->second;
  if (wanted != nullptr && (e.state == phase::queued || e.state == phase::running) &&
      std::none_of(e.wanted.begin(), e.wanted.end(), [&](const specifier::Specifier& s) { return s.Raw == wanted->Raw; }) &&
      std::find(e.followed.begin(), e.followed.end(), wanted->Raw) == e.followed.end()) {
    e.wanted.push_back(*wanted);
  }
  if (fresh) queue_.push_back(name);
  return fresh;
}

// Threads start only while queued names outnumber idle workers. For example, 3 queued names, 1
// idle worker and a limit of 16 start 2 threads.
void PrefetchingRegistry::grow() {
  // A thread that cannot be made leaves the work to the others and,
  // failing those, to the requests.
  while (queue_.size() > idle_ && workers_.size() < limits_.Workers) {
    try {
      workers_.emplace_back([this] { work(); });
      ++idle_;
    } catch (const std::system_error&) {
      break;
    }
  }
  changed_.notify_all();
}

void PrefetchingRegistry::Prefetch(std::span<const std::string> names) {
  std::lock_guard lock(mutex_);
  // A limit of zero workers turns prefetching off, so every request fetches for itself.
  if (stopping_ || limits_.Workers == 0) return;
  for (const std::string& name : names) enqueue(name, nullptr);
  grow();
}

void PrefetchingRegistry::Announce(std::span<const registryDependency> wanted) {
  std::lock_guard lock(mutex_);
  if (stopping_ || limits_.Workers == 0) return;
  for (const registryDependency& dep : wanted) enqueue(dep.RegistryName, &dep.Specifier);
  grow();
}

void PrefetchingRegistry::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The byte limit is checked only before work is taken, so a fetch in flight may push held_
    // past it.
    changed_.wait(lock, [&] { return stopping_ || (!queue_.empty() && held_ < limits_.HeldBytes); });
    if (stopping_) return;
    std::string name = std::move(queue_.front());
    queue_.pop_front();
    entry& e = entries_.find(name)->second;
    // A name claimed by a request stays in the queue but is skipped here, leaving idle_ unchanged.
    if (e.state != phase::queued) continue;  // a request took it over
    e.state = phase::running;
    --idle_;
    lock.unlock();
    Result<std::string> fetched = inner_.GetPackage(ctx_, name);
    size_t bytes = fetched.ok() ? fetched->size() : 0;
    std::optional<Error> failure;
    std::optional<Result<packumentPtr>> document;
    std::string undecoded;
    if (fetched.ok()) {
      // The bytes stay for a request of them when the document is unreadable.
      document.emplace(decodePackument(name, *fetched));
      if (!document->ok()) undecoded = std::move(*fetched);
    } else {
      failure = std::move(fetched).error();
    }
    lock.lock();
    // The ranges announced until now, and those announced while the
    // previous ones were looked at, each lead one step further.
    while (document && document->ok() && !e.wanted.empty()) {
      std::vector<specifier::Specifier> wanted = std::move(e.wanted);
      e.wanted.clear();
      for (const specifier::Specifier& w : wanted) e.followed.push_back(w.Raw);
      lock.unlock();
      std::vector<registryDependency> next;
      for (const specifier::Specifier& w : wanted) {
        if (metadataPtr meta = likelyChoice(w, name, ***document)) {
          std::vector<registryDependency> deps = fetchedDependencies(*meta);
          std::move(deps.begin(), deps.end(), std::back_inserter(next));
        }
      }
      lock.lock();
      if (!stopping_) {
        for (const registryDependency& dep : next) enqueue(dep.RegistryName, &dep.Specifier);
        grow();
      }
    }
    ++idle_;
    e.wanted.clear();
    e.followed.clear();
    e.followed.shrink_to_fit();
    // Failed transfers count 0 bytes. e.bytes is what claim later subtracts from held_.
    if (document) held_ += bytes;
    e.bytes = document ? bytes : 0;
    e.failure = std::move(failure);
    e.document = std::move(document);
    e.undecoded = std::move(undecoded);
    e.state = phase::done;
    changed_.notify_all();
  }
}

// Returns an empty optional when the caller must fetch the name itself, and returns an error only
// when ctx ends while waiting.
Result<std::optional<PrefetchingRegistry::arrival>> PrefetchingRegistry::claim(const Context& ctx,
                                                                              std::string_view name) {
  // Registered before the lock is taken: the callback runs at once on this
  // thread when ctx has already ended.
  OnDoneScope wake(ctx, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(std::string(name));
  entry& e = it->second;
  // Marking the entry taken keeps any worker from fetching it. A second claim of the same name
  // also comes back empty and fetches again.
  if (fresh || e.state == phase::queued || e.state == phase::taken) {
    e.state = phase::taken;
    return std::optional<arrival>();
  }
  changed_.wait(lock, [&] { return e.state == phase::done || ctx.Done(); });
  if (e.state != phase::done) return ctx.Err();
  arrival got{std::move(e.failure), std::move(e.document), std::move(e.undecoded)};
  e.failure.reset();
  e.document.reset();
  e.undecoded.clear();
  e.state = phase::taken;
  // Subtracting the bytes frees room under the byte limit, and the notify wakes workers held back
  // by it.
  held_ -= e.bytes;
  e.bytes = 0;
  changed_.notify_all();
  return std::optional<arrival>(std::move(got));
}

Result<packumentPtr> PrefetchingRegistry::GetDocument(const Context& ctx, std::string_view name) {
  std::string key(name);
  std::optional<arrival> got = ZELK_TRY(claim(ctx, name));
  // A prefetched "not found" stands; any other failure of a prefetch is
  // repeated by a request of the caller's.
  if (got && (!got->failure || registry::IsNotFound(*got->failure))) {
    ++served_;
    if (got->failure) return fetchFailure(key, *got->failure);
    return std::move(*got->document);
  }
  return fetchDocument(ctx, inner_, key);
}

Result<std::string> PrefetchingRegistry::GetPackage(const Context& ctx, std::string_view name) {
  std::optional<arrival> got = ZELK_TRY(claim(ctx, name));
  if (got && (!got->failure || registry::IsNotFound(*got->failure))) {
    ++served_;
    if (got->failure) return *got->failure;
    // When decoding failed, the raw bytes are returned as they were received.
    if (!got->document->ok()) return std::move(got->undecoded);
    return std::string((**got->document)->Document.Text());
  }
  return inner_.GetPackage(ctx, name);
}

size_t PrefetchingRegistry::served() const { return served_.load(); }

}  // namespace zelk::resolve
