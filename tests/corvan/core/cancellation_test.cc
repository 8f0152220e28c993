/*
 * Checks how a cancel request travels from a source through its tokens to registered callbacks and
 * linked sources, and what happens when that races with removal, destruction or a second cancel.
 * The request is a lasting state, so a late registration still sees it, and callbacks run on the
 * thread that cancels. Resetting a registration removes its callback or waits for it if it is
 * running elsewhere, which is what lets callbacks use locals of the test. Timed cancellation uses
 * a manual clock and fires on a pool.
 */
#include "corvan/core/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "corvan/core/io_pool.h"
#include "support/manual_time_source.h"

namespace corvan::core {
namespace {

TEST(CancelTokenTest, NoneTokenNeverCancels) {
  CancelToken none = CancelToken::None();
  EXPECT_FALSE(none.CanBeCanceled());
  EXPECT_FALSE(none.IsCancellationRequested());
  EXPECT_NO_THROW(none.ThrowIfCancellationRequested());
  bool ran = false;
  // A token that cannot be cancelled still accepts a callback and returns a registration that can
  // be reset.
  CancelRegistration registration = none.Register([&] { ran = true; });
  registration.Reset();
  EXPECT_FALSE(ran);
}

TEST(CancelTokenTest, CancellationIsLevelTriggered) {
  CancelSource source;
  CancelToken token = source.Token();
  EXPECT_TRUE(token.CanBeCanceled());
  EXPECT_FALSE(token.IsCancellationRequested());
  source.Cancel();
  EXPECT_TRUE(token.IsCancellationRequested());
  EXPECT_TRUE(source.IsCancellationRequested());
  EXPECT_THROW(token.ThrowIfCancellationRequested(), OperationCanceled);

  // Registering on a cancelled token runs the callback at once, on this thread.
  std::thread::id ran_on;
  CancelRegistration late = token.Register([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(token.IsCancellationRequested());
}

TEST(CancelTokenTest, CallbacksRunOnceInRegistrationOrder) {
  CancelSource source;
  std::vector<int> order;
  CancelRegistration first = source.Token().Register([&] { order.push_back(1); });
  CancelRegistration second = source.Token().Register([&] { order.push_back(2); });
  // Removed before the cancel, so 3 must be missing from the order while the other two keep
  // theirs.
  CancelRegistration removed = source.Token().Register([&] { order.push_back(3); });
  removed.Reset();
  source.Cancel();
  source.Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CancelTokenTest, CallbackMayResetItsOwnRegistrationAndCancelAgain) {
  CancelSource source;
  // Declared before the callback exists, because the callback refers to it; it is assigned before
  // Cancel runs the callback.
  CancelRegistration registration;
  int runs = 0;
  registration = source.Token().Register([&] {
    ++runs;
    source.Cancel();       // re-entrant: returns at once
    registration.Reset();  // from inside the callback: does not wait for itself
  });
  source.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(CancelSourceTest, LinkedSourceFollowsAnyParentButNotTheOtherWay) {
  CancelSource a;
  CancelSource b;
  CancelSource linked{a.Token(), b.Token()};
  // Forms a chain of a or b, then linked, then child. Cancelling the child first shows that
  // nothing travels upwards.
  CancelSource child(linked.Token());

  child.Cancel();
  EXPECT_FALSE(linked.IsCancellationRequested());
  EXPECT_FALSE(a.IsCancellationRequested());

  int runs = 0;
  CancelRegistration registration = linked.Token().Register([&] { ++runs; });
  b.Cancel();
  EXPECT_TRUE(linked.IsCancellationRequested());
  EXPECT_FALSE(a.IsCancellationRequested());
  // The linked source is already cancelled through b, so the second parent must not run its
  // callbacks again.
  a.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(CancelSourceTest, LinkedToCancelledParentStartsCancelled) {
  CancelSource parent;
  parent.Cancel();
  CancelSource linked(parent.Token());
  EXPECT_TRUE(linked.IsCancellationRequested());
}

TEST(CancelSourceTest, DestroyedLinkedSourceIsDetachedFromItsParent) {
  CancelSource parent;
  CancelToken orphan;
  bool ran = false;
  // The registration and the token outlive the linked source on purpose: the parent's cancel must
  // reach neither of them once the source is gone.
  CancelRegistration keep;
  {
    CancelSource linked(parent.Token());
    orphan = linked.Token();
    keep = orphan.Register([&] { ran = true; });
  }
  parent.Cancel();
  EXPECT_FALSE(orphan.IsCancellationRequested());
  EXPECT_FALSE(ran);
}

TEST(CancelSourceTest, MovedSourceKeepsItsLinks) {
  CancelSource parent;
  CancelSource moved(parent.Token());
  // The link to the parent has to follow the state into the new object; the parent's cancel comes
  // only after the move.
  CancelSource target = std::move(moved);
  parent.Cancel();
  EXPECT_TRUE(target.IsCancellationRequested());
}

TEST(CancelSourceTest, ConcurrentCancelRunsEveryCallbackOnceAndTheirCancellerWaitsForThem) {
  constexpr int kCallbacks = 50;
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    CancelSource source;
    std::atomic<int> ran{0};
    std::mutex runner_mutex;
    std::set<std::thread::id> runners;
    std::vector<CancelRegistration> registrations;
    for (int i = 0; i < kCallbacks; ++i) {
      registrations.push_back(source.Token().Register([&] {
        ran.fetch_add(1);
        std::lock_guard lock(runner_mutex);
        runners.insert(std::this_thread::get_id());
      }));
    }
    std::atomic<int> short_returns{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        source.Cancel();
        // Holds for each of the eight threads, also for those that ran no callback: the state is
        // set by the time any Cancel returns.
        EXPECT_TRUE(source.IsCancellationRequested());
        std::lock_guard lock(runner_mutex);
        // Only the thread that ran callbacks is held to the full count of 50. The others may
        // return while callbacks are still running, so they are not counted.
        if (runners.count(std::this_thread::get_id()) != 0 && ran.load() != kCallbacks) {
          short_returns.fetch_add(1);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ran.load(), kCallbacks);
    EXPECT_EQ(runners.size(), 1u);  // one canceller ran them all
    EXPECT_EQ(short_returns.load(), 0);
  }
}

TEST(CancelSourceTest, SecondCancelDoesNotWaitForTheCallbacksOfTheFirst) {
  // A stop taken under a table lock while a timed cancellation fires on the pool and its callback
  // waits for that same lock: the stop must return, or neither side ever goes on.
  testing::ManualTimeSource time;
  // One thread is taken up by the callback, which blocks on the table lock.
  IoPool pool(2);
  pool.Run();
  std::mutex table;
  std::promise<void> callback_entered;
  std::atomic<bool> callback_done{false};
  CancelSource source;
  source.CancelAfter(time, std::chrono::seconds(1), pool.GetExecutor());
  CancelRegistration registration = source.Token().Register([&] {
    callback_entered.set_value();
    std::lock_guard lock(table);
    callback_done.store(true);
  });
  {
    std::lock_guard lock(table);
    // The timer must be registered before the clock moves, or the advance could pass without
    // firing it.
    time.WaitForPending(1);
    time.Advance(std::chrono::seconds(1));
    // From here the first cancel is under way and its callback cannot finish, since this thread
    // holds the table lock.
    callback_entered.get_future().wait();
    source.Cancel();  // returns although the first canceller's callback has not finished
    EXPECT_TRUE(source.IsCancellationRequested());
    EXPECT_FALSE(callback_done.load());
  }
  // Done after the table lock is released: the callback needs that lock, so waiting for it while
  // holding the lock would never end.
  registration.Reset();  // waits for the running callback
  EXPECT_TRUE(callback_done.load());
}

TEST(CancelRegistrationTest, ResetRacingCancelNeverLeavesTheCallbackRunning) {
  for (int round = 0; round < 200; ++round) {
    CancelSource source;
    std::atomic<bool> released{false};
    std::atomic<int> ran_after_release{0};
    std::atomic<int> runs{0};
    CancelRegistration registration = source.Token().Register([&] {
      runs.fetch_add(1);
      // The loop stretches the callback so that Reset has a good chance of arriving while it runs.
      for (int i = 0; i < 100; ++i) {
        if (released.load()) ran_after_release.fetch_add(1);
      }
    });
    std::thread canceller([&] { source.Cancel(); });
    registration.Reset();
    // Set only once Reset has returned. A callback that sees it was still running after its
    // registration was released.
    released.store(true);
    canceller.join();
    EXPECT_EQ(ran_after_release.load(), 0);
    // Either side may win the race: no run if Reset came first, one if the cancel did.
    EXPECT_LE(runs.load(), 1);
  }
}

TEST(CancelSourceTest, CancelAfterFiresOnTheTimeSource) {
  testing::ManualTimeSource time;
  IoPool pool(2);
  pool.Run();
  CancelSource source;
  source.CancelAfter(time, std::chrono::seconds(10), pool.GetExecutor());
  Completion<void> cancelled;
  CancelRegistration registration = source.Token().Register([&] { cancelled.TrySetValue(); });
  time.WaitForPending(1);
  // Nine of the ten seconds pass without effect; the next advance reaches exactly 10 and fires.
  time.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(source.IsCancellationRequested());
  time.Advance(std::chrono::seconds(1));
  // The cancellation runs on the pool, so the test waits for the callback before it looks at the
  // source.
  cancelled.Get();
  EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(CancelSourceTest, DestroyedSourceDropsItsTimer) {
  testing::ManualTimeSource time;
  // The pool is never started, so the timer can only disappear through the destruction of the
  // source.
  IoPool pool(1);
  {
    CancelSource source;
    source.CancelAfter(time, std::chrono::seconds(10), pool.GetExecutor());
    EXPECT_EQ(time.PendingCount(), 1u);
  }
  EXPECT_EQ(time.PendingCount(), 0u);
}

}  // namespace
}  // namespace corvan::core
