/*
 * Checks how a TaskScope counts, stops and joins the children spawned in it, and which of their
 * endings it records as a failure. The helper coroutines are children that either react to a token
 * or wait for a gate the test opens, so each test decides when a child ends. Time limits run on
 * the manual clock and expire only when a test advances it. A test that advances time first waits
 * until the alarm is armed.
 */
#include "corvan/core/task_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "corvan/core/runtime.h"
#include "runtime_test_util.h"
#include "support/manual_time_source.h"

namespace corvan::core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::seconds;

using TaskScopeTest = PoolAndManualTimeTest;

// Waits for the token; counts the children that saw their stop.
awaitable<void> WaitForStop(CancelToken token, std::shared_ptr<std::atomic<int>> stopped) {
  // Nothing completes this, so the wait can end only through the token.
  Completion<void> never;
  try {
    co_await never.WaitAsync(token);
  } catch (const OperationCanceled&) {
    // Counted before the rethrow, so the count is in place once the child is seen to have ended.
    // The rethrow makes the child end as cancelled rather than normally.
    stopped->fetch_add(1);
    throw;
  }
}

// Ignores any stop and ends only when the gate opens.
awaitable<void> WaitForGate(std::shared_ptr<Completion<void>> gate) { co_await gate->WaitAsync(); }

// Both parameters are taken by value and live in the coroutine frame. A reference to the temporary
// message string would dangle once the spawning statement is over.
awaitable<void> FailWith(std::shared_ptr<Completion<void>> gate, std::string message) {
  co_await gate->WaitAsync();
  throw InvalidData(message);
}

awaitable<int> Value(std::shared_ptr<Completion<void>> gate, int value) {
  co_await gate->WaitAsync();
  co_return value;
}

TEST_F(TaskScopeTest, StopCancelsEveryChildAndJoinsThem) {
  TaskScope scope(pool_.GetExecutor());
  auto stopped = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 50; ++i) scope.Spawn(WaitForStop(scope.Token(), stopped));
  // No child can end before the stop, so the count is exactly 50 however many have started to run.
  EXPECT_EQ(scope.ActiveCount(), 50u);

  // The manual time stands still here, so true can only mean that all children ended, not that the
  // limit passed.
  EXPECT_TRUE(RunOn(pool_, scope.StopAsync(time_, seconds(5))));
  EXPECT_EQ(stopped->load(), 50);
  EXPECT_EQ(scope.ActiveCount(), 0u);
  // Ending with the cancellation the scope asked for is no failure.
  EXPECT_EQ(scope.FirstFailure(), nullptr);
  // The alarm for the 5 s limit must not stay behind after an early end.
  EXPECT_EQ(time_.PendingCount(), 0u);
}

TEST_F(TaskScopeTest, KeepsTheFirstFailureAndLetsTheOtherChildrenGoOn) {
  TaskScope scope(pool_.GetExecutor());
  auto first_gate = std::make_shared<Completion<void>>();
  auto second_gate = std::make_shared<Completion<void>>();
  auto value_gate = std::make_shared<Completion<void>>();
  Task<void> first = scope.Spawn(FailWith(first_gate, "first"));
  scope.Spawn(FailWith(second_gate, "second"));
  Task<int> value = scope.Spawn(Value(value_gate, 7));

  // Waiting for the first child before opening the second gate fixes which failure comes first.
  first_gate->TrySetValue();
  EXPECT_THROW(first.Get(), InvalidData);
  // The failure stopped nobody else.
  EXPECT_FALSE(scope.IsCancellationRequested());
  EXPECT_EQ(scope.ActiveCount(), 2u);
  second_gate->TrySetValue();
  value_gate->TrySetValue();
  // The join does not throw although two children failed; failures are read through FirstFailure.
  RunOn(pool_, scope.JoinAsync());
  EXPECT_EQ(value.Get(), 7);

  ASSERT_NE(scope.FirstFailure(), nullptr);
  try {
    std::rethrow_exception(scope.FirstFailure());
  } catch (const InvalidData& error) {
    EXPECT_STREQ(error.what(), "first");
  }
}

TEST_F(TaskScopeTest, ChildCancelledBeforeTheScopeStopsCountsAsAFailure) {
  TaskScope scope(pool_.GetExecutor());
  CancelSource own;
  // The child listens to a source of its own, so its cancellation is not one the scope asked for
  // and is recorded.
  scope.Spawn(WaitForStop(own.Token(), std::make_shared<std::atomic<int>>(0)));
  own.Cancel();
  RunOn(pool_, scope.JoinAsync());
  ASSERT_NE(scope.FirstFailure(), nullptr);
  EXPECT_THROW(std::rethrow_exception(scope.FirstFailure()), OperationCanceled);
}

TEST_F(TaskScopeTest, BoundedStopGivesUpOnAChildThatDoesNotEnd) {
  TaskScope scope(pool_.GetExecutor());
  auto gate = std::make_shared<Completion<void>>();
  auto stopped = std::make_shared<std::atomic<int>>(0);
  scope.Spawn(WaitForGate(gate));
  Task<void> stopping = scope.Spawn(WaitForStop(scope.Token(), stopped));

  Task<bool> stop = Spawn(pool_.GetExecutor(), scope.StopAsync(time_, seconds(5)));
  // The limit must be armed before time moves. Advancing 4 s earlier would let the 5 s count from
  // the later time, and the stop would still be waiting after the last advance.
  time_.WaitForPending(1);
  EXPECT_THROW(stopping.Get(), OperationCanceled);
  time_.Advance(seconds(4));
  EXPECT_FALSE(stop.IsDone());
  time_.Advance(seconds(1));
  EXPECT_FALSE(stop.Get());
  EXPECT_EQ(stopped->load(), 1);
  // Giving up does not drop the child: it stays counted, and the later join still waits for it.
  EXPECT_EQ(scope.ActiveCount(), 1u);

  gate->TrySetValue();
  EXPECT_TRUE(RunOn(pool_, scope.JoinForAsync(time_, seconds(5))));
  EXPECT_EQ(scope.FirstFailure(), nullptr);
}

TEST_F(TaskScopeTest, AbandonedChildrenAndJoinsOutliveTheScope) {
  auto gate = std::make_shared<Completion<void>>();
  auto failing_gate = std::make_shared<Completion<void>>();
  std::optional<TaskScope> scope(std::in_place, pool_.GetExecutor());
  Task<void> child = scope->Spawn(WaitForGate(gate));
  scope->Spawn(FailWith(failing_gate, "late"));
  // Both joins are created now but awaited after the scope is gone, so they must own the state
  // they need instead of pointing into the scope.
  auto join = scope->JoinAsync();
  auto bounded = scope->JoinForAsync(time_, seconds(5));
  scope.reset();  // cancels, does not wait

  Task<void> joining = Spawn(pool_.GetExecutor(), std::move(join));
  Task<bool> bounding = Spawn(pool_.GetExecutor(), std::move(bounded));
  failing_gate->TrySetValue();
  gate->TrySetValue();
  // Returns without throwing, because this child ignores the stop and ends through its gate.
  child.Get();
  joining.Get();
  EXPECT_TRUE(bounding.Get());
}

TEST_F(TaskScopeTest, DestroyingTheScopeCancelsItsChildren) {
  auto stopped = std::make_shared<std::atomic<int>>(0);
  Task<void> child;
  {
    TaskScope scope(pool_.GetExecutor());
    child = scope.Spawn(WaitForStop(scope.Token(), stopped));
  }
  EXPECT_THROW(child.Get(), OperationCanceled);
  EXPECT_EQ(stopped->load(), 1);
}

TEST_F(TaskScopeTest, ParentTokenStopsTheChildren) {
  CancelSource parent;
  TaskScope scope(pool_.GetExecutor(), parent.Token());
  auto stopped = std::make_shared<std::atomic<int>>(0);
  scope.Spawn(WaitForStop(scope.Token(), stopped));
  parent.Cancel();
  // Read right after Cancel, so the parent's cancellation has to reach the scope within that call.
  EXPECT_TRUE(scope.IsCancellationRequested());
  RunOn(pool_, scope.JoinAsync());
  EXPECT_EQ(stopped->load(), 1);
  // A stop that comes through the parent counts as the scope's own, so the cancelled child is no
  // failure.
  EXPECT_EQ(scope.FirstFailure(), nullptr);
}

TEST_F(TaskScopeTest, JoinWaitsForChildrenSpawnedMeanwhile) {
  TaskScope scope(pool_.GetExecutor());
  auto first_gate = std::make_shared<Completion<void>>();
  auto second_gate = std::make_shared<Completion<void>>();
  Task<void> first = scope.Spawn(WaitForGate(first_gate));
  Task<void> join = Spawn(pool_.GetExecutor(), scope.JoinAsync());
  scope.Spawn(WaitForGate(second_gate));
  first_gate->TrySetValue();
  first.Get();
  // A join that watched only the children present at its start could be done by now; the second
  // child, still behind its gate, has to hold it.
  EXPECT_FALSE(join.IsDone());
  EXPECT_EQ(scope.ActiveCount(), 1u);
  second_gate->TrySetValue();
  join.Get();
  EXPECT_EQ(scope.ActiveCount(), 0u);
}

TEST_F(TaskScopeTest, EmptyScopeJoinsAtOnceAndLateChildrenSeeTheStop) {
  TaskScope scope(pool_.GetExecutor());
  RunOn(pool_, scope.JoinAsync());
  EXPECT_TRUE(RunOn(pool_, scope.StopAsync(time_, seconds(1))));
  EXPECT_EQ(time_.PendingCount(), 0u);
  auto stopped = std::make_shared<std::atomic<int>>(0);
  // A stopped scope still accepts children. The token is already cancelled, so the child ends at
  // its first wait.
  Task<void> late = scope.Spawn(WaitForStop(scope.Token(), stopped));
  EXPECT_THROW(late.Get(), OperationCanceled);
  EXPECT_EQ(scope.FirstFailure(), nullptr);
}

TEST_F(TaskScopeTest, CancelledJoinLeavesTheChildrenRunning) {
  TaskScope scope(pool_.GetExecutor());
  auto gate = std::make_shared<Completion<void>>();
  scope.Spawn(WaitForGate(gate));
  CancelSource source;
  Task<void> join = Spawn(pool_.GetExecutor(), scope.JoinAsync(source.Token()));
  source.Cancel();
  // Cancelling the token of the join ends that wait alone; the child and the scope go on.
  EXPECT_THROW(join.Get(), OperationCanceled);
  EXPECT_EQ(scope.ActiveCount(), 1u);
  EXPECT_FALSE(scope.IsCancellationRequested());
  gate->TrySetValue();
  RunOn(pool_, scope.JoinAsync());
}

}  // namespace
}  // namespace corvan::core
