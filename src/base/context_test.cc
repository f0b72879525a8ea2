/*
 * Tests Context behaviour: cancelling a parent ends a child made by WithCancel but not the other
 * way round, and OnDone callbacks run once, or at once when registered after the end. OnDoneScope
 * keeps its callback from running once the scope has closed. Wait and WaitFor wake when another
 * thread cancels, and a timeout ends with DeadlineExceeded rather than Canceled.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsTheContextAndItsChildrenOnce) {
  Context root;
  Context child = Context::WithCancel(root);
  std::atomic<int> calls = 0;
  (void)child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Err().ok());
  root.Cancel();
  // A second Cancel must not rerun the callback, which is why calls is still expected to be 1.
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Canceled().Message(), "context canceled");
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  Context root;
  Context child = Context::WithCancel(root);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, CallbackRegisteredAfterTheEndRunsAtOnce) {
  Context ctx;
  ctx.Cancel();
  bool ran = false;
  // On a context that has already ended, OnDone runs the callback before returning and returns 0.
  EXPECT_EQ(ctx.OnDone([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  Context ctx;
  bool ran = false;
  {
    OnDoneScope scope(ctx, [&] { ran = true; });
  }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context ctx;
  // The lambda captures a copy of ctx, so the wait below only wakes if copies share one
  // cancellation state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  canceller.join();
  // A fresh context that nobody cancels makes WaitFor return false once its timeout passes.
  EXPECT_FALSE(Context().WaitFor(1ms));
}

TEST(Context, DeadlineIsNotCancellation) {
  Context ctx = Context::WithTimeout(Context(), 10ms);
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_NE(ctx.Err(), Canceled());
}

}  // namespace
}  // namespace zelk
