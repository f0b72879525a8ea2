#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace zelk {

// The error of a context that was cancelled ("context canceled").
const Error& Canceled();
// The error of a context whose deadline passed ("context deadline exceeded").
const Error& DeadlineExceeded();

// A shared cancellation token. Copies share one state; a child ends when
// its parent ends. Cancelling is idempotent: the first cause wins.
class Context {
 public:
  // A context that is never cancelled unless Cancel is called on it.
  Context();
  // A child of parent that can be cancelled on its own.
  static Context WithCancel(const Context& parent);
  // A child of parent that ends with DeadlineExceeded after timeout.
  static Context WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout);

  void Cancel() const;
  bool Done() const;
  // The cause once ended (Canceled() or DeadlineExceeded()), else no error.
  Error Err() const;
  // Blocks until the context ends or timeout passes; true when it ended.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  void Wait() const;

  // Runs callback once when the context ends, on the thread that ends it,
  // or at once when it has already ended. Returns an id for Unregister.
  uint64_t OnDone(std::function<void()> callback) const;
  void Unregister(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void link(const Context& parent, const std::shared_ptr<State>& child);
  std::shared_ptr<State> state_;
};

// Keeps a callback registered for the lifetime of a scope.
class OnDoneScope {
 public:
  OnDoneScope(const Context& ctx, std::function<void()> callback)
      : ctx_(ctx), id_(ctx.OnDone(std::move(callback))) {}
  ~OnDoneScope() { ctx_.Unregister(id_); }
  OnDoneScope(const OnDoneScope&) = delete;
  OnDoneScope& operator=(const OnDoneScope&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace zelk
