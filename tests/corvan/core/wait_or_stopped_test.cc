/*
 * Checks how a wait bound to a stop token is turned into a bool: true when the wait ends, false
 * when the token stopped it. Anything else the wait throws must still reach the caller. Manual
 * time decides when a delay ends.
 */
#include "corvan/core/wait_or_stopped.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "corvan/core/runtime.h"
#include "runtime_test_util.h"

namespace corvan::core {
namespace {

using boost::asio::awaitable;
using std::chrono::seconds;

using WaitOrStoppedTest = PoolAndManualTimeTest;

TEST_F(WaitOrStoppedTest, TrueWhenTheWaitEnds) {
  CancelSource stop;
  Task<bool> waited = Spawn(
      pool_.GetExecutor(), WaitOrStopped(time_.DelayAsync(seconds(5), stop.Token()), stop.Token()));
  time_.WaitForPending(1);
  time_.Advance(seconds(5));
  EXPECT_TRUE(waited.Get());
}

TEST_F(WaitOrStoppedTest, FalseWhenTheTokenStopsTheWait) {
  CancelSource stop;
  Task<bool> waited = Spawn(
      pool_.GetExecutor(), WaitOrStopped(time_.DelayAsync(seconds(5), stop.Token()), stop.Token()));
  time_.WaitForPending(1);
  stop.Cancel();
  EXPECT_FALSE(waited.Get());
  EXPECT_EQ(time_.PendingCount(), 0u);
}

TEST_F(WaitOrStoppedTest, FalseAtOnceWhenTheTokenIsAlreadyCancelled) {
  CancelSource stop;
  stop.Cancel();
  EXPECT_FALSE(
      RunOn(pool_, WaitOrStopped(time_.DelayAsync(seconds(5), stop.Token()), stop.Token())));
  EXPECT_EQ(time_.PendingCount(), 0u);
}

TEST_F(WaitOrStoppedTest, ACancellationTheTokenDidNotCausePropagates) {
  CancelSource other;
  // Never cancelled, so the cancellation thrown by the delay cannot be put down to it and must not
  // become false.
  CancelSource stop;
  other.Cancel();
  EXPECT_THROW(
      RunOn(pool_, WaitOrStopped(time_.DelayAsync(seconds(5), other.Token()), stop.Token())),
      OperationCanceled);
}

// The co_return makes this a coroutine, so it throws when awaited and not while the argument is
// built.
awaitable<void> FailAsync() {
  throw std::runtime_error("the wait failed");
  co_return;
}

TEST_F(WaitOrStoppedTest, OtherFailuresPropagateEvenAfterAStop) {
  CancelSource stop;
  EXPECT_THROW(RunOn(pool_, WaitOrStopped(FailAsync(), stop.Token())), std::runtime_error);
  stop.Cancel();
  // A cancelled token does not hide a failure of another type.
  EXPECT_THROW(RunOn(pool_, WaitOrStopped(FailAsync(), stop.Token())), std::runtime_error);
}

}  // namespace
}  // namespace corvan::core
