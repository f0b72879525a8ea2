/*
 * Implements a shared cancellation token. Every Context copy points at one State holding a
 * mutex-guarded error, a condition variable and callbacks keyed by increasing ids. The first end
 * stores its cause, wakes waiters and runs the callbacks it swapped out, and later ends are
 * ignored. Children register a forwarding callback on their parent, and the child's destructor
 * erases it. WithTimeout adds a detached thread that ends the state at the deadline.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk {

const Error& Canceled() {
  static const Error err = NewError("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = NewError("context deadline exceeded");
  return err;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The parent's registration that forwards its end to this state; dropped
  // with this state so that a long-lived parent does not collect callbacks
  // of children that are gone.
  std::weak_ptr<State> parent;
  uint64_t parentID = 0;

  ~State() {
    if (auto p = parent.lock()) {
      std::lock_guard lock(p->mu);
      p->callbacks.erase(parentID);
    }
  }

  Error currentErr() {
    std::lock_guard lock(mu);
    return err;
  }

  void end(const Error& cause) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      // An error already set means the context ended, so the first cause wins and later calls
      // change nothing.
      if (!err.ok()) return;
      err = cause;
      // Swapping the callbacks out under the lock makes each one run exactly once, and outside the
      // lock, so a callback may call back into this context without deadlocking.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, callback] : run) callback();
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

// Links child to parent: ending the parent ends the child. Both are held
// weakly, so neither keeps the other alive through the callback.
void Context::link(const Context& parent, const std::shared_ptr<State>& child) {
  std::weak_ptr<State> weakChild = child;
  std::weak_ptr<State> weakParent = parent.state_;
  auto forward = [weakChild, weakParent]() {
    auto c = weakChild.lock();
    if (!c) return;
    auto p = weakParent.lock();
    // A parent that is already gone ends the child with Canceled.
    c->end(p ? p->currentErr() : Canceled());
  };
  uint64_t id = parent.OnDone(forward);
  // Id 0 means the parent had already ended and ran forward at once, so there is no registration
  // to erase later.
  if (id != 0) {
    child->parent = parent.state_;
    child->parentID = id;
  }
}

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  link(parent, state);
  return Context(state);
}

Context Context::WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout) {
  auto state = std::make_shared<State>();
  link(parent, state);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::weak_ptr<State> weak = state;
  // The thread holds only a weak pointer, so it never keeps an abandoned context alive.
  std::thread([weak, deadline]() {
    for (;;) {
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock lock(s->mu);
      if (!s->err.ok()) return;
      // Wake up at least every 100ms to notice an abandoned context.
      auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      s->cv.wait_until(lock, until, [&] { return !s->err.ok(); });
      if (!s->err.ok()) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Unlocks first because end takes the same mutex.
        lock.unlock();
        s->end(DeadlineExceeded());
        return;
      }
    }
  }).detach();
  return Context(state);
}

void Context::Cancel() const { state_->end(Canceled()); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return !state_->err.ok();
}

Error Context::Err() const { return state_->currentErr(); }

bool Context::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return !state_->err.ok(); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->err.ok(); });
}

uint64_t Context::OnDone(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    // Checking and inserting under one lock means a callback is either stored and later run by
    // end, or run right here.
    if (state_->err.ok()) {
      uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  // Ids start at 1, so Unregister(0) erases nothing.
  return 0;
}

void Context::Unregister(uint64_t id) const {
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace zelk
