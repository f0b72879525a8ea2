#include "resolve/prefetch.h"

#include <system_error>

#include "registry/errors.h"

namespace zelk::resolve {

namespace {

// A failure that a later request would meet again: the registry's answer
// that the package does not exist. Everything else (the network, limits,
// credentials, cancellation) may pass and is asked again in order.
bool settled(const Error& err) {
  const auto* answer = As<registry::RegistryError>(err);
  return answer != nullptr && answer->StatusCode == 404;
}

}  // namespace

PrefetchingRegistry::PrefetchingRegistry(const Context& ctx, Registry& inner, PrefetchLimits limits)
    : ctx_(Context::WithCancel(ctx)), inner_(inner), limits_(limits) {}

PrefetchingRegistry::~PrefetchingRegistry() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ctx_.Cancel();
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void PrefetchingRegistry::Prefetch(std::span<const std::string> names) {
  std::lock_guard lock(mutex_);
  if (stopping_ || limits_.Workers == 0) return;
  for (const std::string& name : names) {
    if (!entries_.try_emplace(name).second) continue;
    queue_.push_back(name);
  }
  // One more worker for every queued name nobody waits to take, up to the
  // limit; a thread that cannot be made leaves the work to the others and,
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

void PrefetchingRegistry::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (!queue_.empty() && held_ < limits_.HeldBytes); });
    if (stopping_) return;
    std::string name = std::move(queue_.front());
    queue_.pop_front();
    entry& e = entries_.find(name)->second;
    if (e.state != phase::queued) continue;  // a request took it over
    e.state = phase::running;
    --idle_;
    lock.unlock();
    Result<std::string> fetched = inner_.GetPackage(ctx_, name);
    lock.lock();
    ++idle_;
    if (fetched) held_ += fetched->size();
    e.result.emplace(std::move(fetched));
    e.state = phase::done;
    changed_.notify_all();
  }
}

Result<std::string> PrefetchingRegistry::GetPackage(const Context& ctx, std::string_view name) {
  // Registered before the lock is taken: the callback runs at once on this
  // thread when ctx has already ended.
  OnDoneScope wake(ctx, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(std::string(name));
  entry& e = it->second;
  if (fresh || e.state == phase::queued || e.state == phase::taken) {
    e.state = phase::taken;
    lock.unlock();
    return inner_.GetPackage(ctx, name);
  }
  changed_.wait(lock, [&] { return e.state == phase::done || ctx.Done(); });
  if (e.state != phase::done) return ctx.Err();
  Result<std::string> fetched = std::move(*e.result);
  e.result.reset();
  e.state = phase::taken;
  if (fetched) {
    held_ -= fetched->size();
    ++served_;
    changed_.notify_all();
    return fetched;
  }
  if (settled(fetched.error())) {
    ++served_;
    return fetched;
  }
  lock.unlock();
  return inner_.GetPackage(ctx, name);
}

size_t PrefetchingRegistry::served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

}  // namespace zelk::resolve
