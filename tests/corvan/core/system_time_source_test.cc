// The production time source on the real clocks. These tests assert order and outcome only (a
// delay ends no earlier than its due time, a cancelled one ends with the cancellation), never how
// long anything took.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corvan/core/runtime.h"
#include "runtime_test_util.h"

namespace corvan::core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;

class SystemTimeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }
  SystemTimeSource& time_ = SystemTimeSource::Instance();
  IoPool pool_{4};
};

// The monotonic time at which the delay was seen to end.
awaitable<MonoTime> DelayUntil(ITimeSource& time, MonoTime due, CancelToken token = {}) {
  co_await time.DelayUntilAsync(due, token);
  co_return time.MonoNow();
}

TEST_F(SystemTimeSourceTest, DelaysEndNoEarlierThanTheirDueTime) {
  for (const auto& executor : {pool_.GetExecutor(), pool_.MakeStrand()}) {
    for (const microseconds delay : {microseconds(0), microseconds(50), microseconds(2000)}) {
      const MonoTime due = time_.MonoNow() + delay;
      EXPECT_GE(Spawn(executor, DelayUntil(time_, due)).Get(), due);
    }
  }
  const MonoTime past = time_.MonoNow() - hours(1);
  EXPECT_GE(RunOn(pool_, DelayUntil(time_, past)), past);
}

TEST_F(SystemTimeSourceTest, UtcAndMonotonicTimeMoveForward) {
  const MonoTime mono = time_.MonoNow();
  const auto utc = time_.UtcNow();
  RunOn(pool_, time_.DelayAsync(microseconds(10)));
  EXPECT_GT(time_.MonoNow(), mono);
  EXPECT_GE(time_.UtcNow(), utc);  // the wall clock may be set back; not during this test
}

TEST_F(SystemTimeSourceTest, CancelledLongDelayEndsWithTheCancellation) {
  CancelSource source;
  Task<MonoTime> delay =
      Spawn(pool_.GetExecutor(), DelayUntil(time_, time_.MonoNow() + hours(1), source.Token()));
  source.Cancel();
  EXPECT_THROW(delay.Get(), OperationCanceled);
  // The pool stops without waiting for the hour: the disarmed timer holds nothing.
}

TEST_F(SystemTimeSourceTest, DelaysCancelledWhileTheyExpireEndEitherWay) {
  // Short delays on the plain pool executor, each cancelled from another thread around its due
  // time: every one ends, either at its time or with the cancellation.
  constexpr std::size_t kDelays = 2000;
  std::vector<CancelSource> sources(kDelays);
  std::vector<MonoTime> dues(kDelays);
  std::vector<Task<MonoTime>> delays(kDelays);
  StartWhileCancelling(sources, 2, [&](std::size_t i) {
    dues[i] = time_.MonoNow() + microseconds(i % 40);
    delays[i] = Spawn(pool_.GetExecutor(), DelayUntil(time_, dues[i], sources[i].Token()));
  });
  std::size_t ended = 0;
  std::size_t cancelled = 0;
  for (std::size_t i = 0; i < kDelays; ++i) {
    try {
      EXPECT_GE(delays[i].Get(), dues[i]);
      ++ended;
    } catch (const OperationCanceled&) {
      ++cancelled;
    }
  }
  EXPECT_EQ(ended + cancelled, kDelays);
}

awaitable<std::vector<MonoTime>> Ticks(PeriodicTimer& timer, ITimeSource& time, int count,
                                       CancelToken token = {}) {
  std::vector<MonoTime> seen;
  for (int i = 0; i < count; ++i) {
    co_await timer.WaitForNextTickAsync(token);
    seen.push_back(time.MonoNow());
  }
  co_return seen;
}

TEST_F(SystemTimeSourceTest, PeriodicTimerTicksInOrderOnItsSchedule) {
  constexpr auto kPeriod = milliseconds(1);
  const MonoTime before = time_.MonoNow();
  PeriodicTimer timer(time_, kPeriod);
  const std::vector<MonoTime> ticks = RunOn(pool_, Ticks(timer, time_, 3));
  ASSERT_EQ(ticks.size(), 3u);
  // The n-th tick comes no earlier than n periods after construction.
  for (std::size_t n = 0; n < ticks.size(); ++n) {
    EXPECT_GE(ticks[n], before + kPeriod * static_cast<int>(n + 1));
    if (n > 0) {
      EXPECT_GE(ticks[n], ticks[n - 1]);
    }
  }
}

TEST_F(SystemTimeSourceTest, MissedTicksCoalesceIntoOne) {
  constexpr auto kPeriod = milliseconds(2);
  const MonoTime before = time_.MonoNow();
  PeriodicTimer timer(time_, kPeriod);
  const MonoTime after = time_.MonoNow();
  // Nobody waits through many periods: they leave a single pending tick.
  RunOn(pool_, time_.DelayUntilAsync(after + kPeriod * 10));
  // Read before the first tick is taken, so no later than it; the time read after it may be a
  // period or more late on a loaded machine.
  const MonoTime waited = time_.MonoNow();
  const std::vector<MonoTime> ticks = RunOn(pool_, Ticks(timer, time_, 2));
  // The pending tick was taken; the next one is a tick of the schedule after it, not a second
  // missed one: it comes no earlier than the first scheduled time after the first tick.
  const auto periods_before_first = (waited - after) / kPeriod;
  EXPECT_GE(ticks[1], before + kPeriod * (periods_before_first + 1));
}

TEST_F(SystemTimeSourceTest, CancelledTickWaitEndsWithTheCancellation) {
  PeriodicTimer timer(time_, hours(1));
  CancelSource source;
  Task<std::vector<MonoTime>> waiting =
      Spawn(pool_.MakeStrand(), Ticks(timer, time_, 1, source.Token()));
  source.Cancel();
  EXPECT_THROW(waiting.Get(), OperationCanceled);
}

TEST_F(SystemTimeSourceTest, CancelAfterCancelsOnTheRealClock) {
  CancelSource source;
  Completion<void> cancelled;
  CancelRegistration registration = source.Token().Register([&] { cancelled.TrySetValue(); });
  const MonoTime due = time_.MonoNow() + milliseconds(1);
  source.CancelAfter(time_, milliseconds(1), pool_.GetExecutor());
  cancelled.Get();
  EXPECT_TRUE(source.IsCancellationRequested());
  EXPECT_GE(time_.MonoNow(), due);
}

}  // namespace
}  // namespace corvan::core
