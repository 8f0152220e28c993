#include "tessal/measurement/data_plane_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#if !defined(_WIN32)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/task.h"
#include "support/manual_time_source.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
using corvan::core::CancelSource;
using corvan::core::MonoTime;
using corvan::core::Spawn;

// Coroutines take what they use as parameters: a capturing lambda would be gone before its frame.
boost::asio::awaitable<void> SleepThenMark(DataPlaneThread* plane, corvan::core::ITimeSource* time,
                                           MonoTime deadline, std::atomic<bool>* done) {
  co_await plane->SleepUntilAsync(*time, deadline);
  *done = true;
}

boost::asio::awaitable<void> SleepRepeatedly(DataPlaneThread* plane, std::vector<bool>* on_time,
                                             int times) {
  auto& time = corvan::core::SystemTimeSource::Instance();
  for (int i = 0; i < times; ++i) {
    // Each deadline is taken from the present, so one late wake-up does not shorten the next
    // sleep.
    const MonoTime deadline = time.MonoNow() + 1ms;
    co_await plane->SleepUntilAsync(time, deadline);
    // Written on the plane's thread without a lock. The test reads the vector only after the task
    // has ended.
    on_time->push_back(std::chrono::steady_clock::now() >= deadline);
  }
}

TEST(DataPlaneThreadTest, RunsWorkOnOneNamedThreadWithLowTimerSlack) {
#if defined(_WIN32)
  GTEST_SKIP() << "under wine the thread name reads back empty";
#endif
  DataPlaneThread plane;
  std::string name;
  int slack = 0;
  bool current = false;
  plane.RunAndWait([&] {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name = buffer;
#if !defined(_WIN32)
    slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
#else
    slack = static_cast<int>(DataPlaneThread::kTimerSlackNs);  // Windows has no timer slack
#endif
    current = plane.IsCurrent();
  });
  EXPECT_EQ(name, "dataplane");
  EXPECT_EQ(slack, static_cast<int>(DataPlaneThread::kTimerSlackNs));
  EXPECT_TRUE(current);
  EXPECT_FALSE(plane.IsCurrent());
  EXPECT_THROW(plane.RunAndWait([] { throw std::runtime_error("no"); }), std::runtime_error);
}

// Every session makes its data-plane threads anew: a start whose signal is missed would leave the
// constructor waiting for good, so many starts in a row must all return, each thread known to
// itself from its first handler on.
TEST(DataPlaneThreadTest, EveryStartReturnsWithTheThreadRunning) {
  for (int i = 0; i < 200; ++i) {
    DataPlaneThread plane;
    bool current = false;
    plane.RunAndWait([&] { current = plane.IsCurrent(); });
    ASSERT_TRUE(current) << "start " << i;
  }
}

TEST(DataPlaneThreadTest, AfterStopWorkRunsOnTheCallersThread) {
  DataPlaneThread plane;
  plane.Stop();
  bool ran = false;
  // With the thread gone, the work must still run before the call returns, or the caller would
  // wait for ever.
  plane.RunAndWait([&] { ran = true; });
  EXPECT_TRUE(ran);
  plane.Stop();
}

// A stop never leaves a caller waiting: work queued behind a busy thread either fails at once
// (Linux: the context checks its stop between handlers) or still runs before the thread ends
// (Windows: the completion port hands out what was queued ahead of the stop first). Either
// way it runs at most once, and the caller learns which.
TEST(DataPlaneThreadTest, WorkThatAStopDropsFailsInsteadOfWaiting) {
#if defined(_WIN32)
  constexpr bool kQueuedWorkStillRuns = true;
#else
  constexpr bool kQueuedWorkStillRuns = false;
#endif
  DataPlaneThread plane;
  // The thread is held in one handler, so the work of RunAndWait queues behind it.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(plane.Context(), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();

  std::atomic<bool> ran{false};
  std::promise<std::string> outcome;
  std::thread caller([&] {
    try {
      plane.RunAndWait([&] { ran = true; });
      outcome.set_value("ran");
    } catch (const corvan::core::ObjectDisposed& e) {
      outcome.set_value(e.what());
    }
  });
  while (plane.QueuedCalls() == 0) std::this_thread::yield();
  std::thread stopper([&] { plane.Stop(); });
  while (!plane.Context().stopped()) std::this_thread::yield();
  release.set_value();

  EXPECT_EQ(outcome.get_future().get(),
            kQueuedWorkStillRuns ? "ran" : "the data-plane thread stopped before the work ran");
  caller.join();
  stopper.join();
  EXPECT_EQ(ran.load(), kQueuedWorkStillRuns);
  ran = false;
  EXPECT_EQ(plane.QueuedCalls(), 0u);
  // Once stopped, work runs on the caller's thread.
  plane.RunAndWait([&] { ran = true; });
  EXPECT_TRUE(ran.load());
}

TEST(DataPlaneThreadTest, OnAManualSourceSleepsToTheDeadlineExactlyAndNeverSpins) {
  corvan::testing::ManualTimeSource time;
  DataPlaneThread plane;
  const MonoTime deadline = time.MonoNow() + 5ms;
  std::atomic<bool> done{false};
  auto task = Spawn(plane.GetExecutor(), SleepThenMark(&plane, &time, deadline, &done));
  time.WaitForPending(1);
  // Short of the deadline by less than any spin margin: still asleep.
  time.Advance(5ms - 1ns);
  // An empty job on the same thread gives a sleep that woke too soon the chance to show itself
  // before the flag is read.
  plane.RunAndWait([] {});
  EXPECT_FALSE(done.load());
  time.Advance(1ns);
  task.Get();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(plane.Lateness().samples, 0u);
}

TEST(DataPlaneThreadTest, SleepIsCancellable) {
  corvan::testing::ManualTimeSource time;
  DataPlaneThread plane;
  CancelSource stop;
  auto task =
      Spawn(plane.GetExecutor(), plane.SleepUntilAsync(time, time.MonoNow() + 1h, stop.Token()));
  // The cancellation must hit a sleep that is already waiting on its timer.
  time.WaitForPending(1);
  stop.Cancel();
  EXPECT_THROW(task.Get(), corvan::core::OperationCanceled);
}

TEST(DataPlaneThreadTest, OnTheSystemClockWakesNotBeforeTheDeadlineAndMeasuresItsLateness) {
  DataPlaneThread plane;
  std::vector<bool> on_time;
  auto task = Spawn(plane.GetExecutor(), SleepRepeatedly(&plane, &on_time, 20));
  task.Get();
  EXPECT_EQ(on_time, std::vector<bool>(20, true));
  const auto lateness = plane.Lateness();
  // Only a sleep that was still ahead of its wake-up time when it began measures anything; on a
  // slow machine (an emulator, a loaded CI host) a few are not; none out of twenty would mean
  // that no sleep measures.
  EXPECT_GE(lateness.samples, 1u);
  EXPECT_LE(lateness.samples, 20u);
  EXPECT_GE(lateness.spin_margin, DataPlaneThread::kMinSpinMargin);
  EXPECT_LE(lateness.spin_margin, DataPlaneThread::kMaxSpinMargin);
}

TEST(DataPlaneThreadTest, SpinMarginFollowsAHighQuantileOfTheLatenessWithinBounds) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> lateness_ns;
    std::chrono::nanoseconds margin;
  };
  // Five of a hundred samples are 5 ms late. The margin must stay at the 80 us of the steady case,
  // so a maximum or a mean would not do.
  std::vector<std::int64_t> mixed(100, 60'000);
  for (int i = 0; i < 5; ++i) mixed[i] = 5'000'000;  // a few very late wake-ups
  std::vector<std::int64_t> spread;
  // Lateness from 0 to 99 us in even steps. The expected 110 us equals 90 us plus 20 us, the same
  // surplus that turns a steady 60 us into 80 us.
  for (int i = 0; i < 100; ++i) spread.push_back(i * 1000);
  // Fifteen samples are too few to replace the initial margin, while 64 are enough. A lateness of
  // 1 us is raised to the lower bound and one of 3 ms is cut to the upper, so a loaded machine
  // cannot make the thread spin without limit.
  const std::vector<Case> cases = {
      {"too few samples", std::vector<std::int64_t>(15, 60'000),
       DataPlaneThread::kInitialSpinMargin},
      {"steady 60 us", std::vector<std::int64_t>(100, 60'000), 80us},
      {"rare outliers ignored", mixed, 80us},
      {"spread", spread, 110us},
      {"tiny lateness", std::vector<std::int64_t>(64, 1'000), DataPlaneThread::kMinSpinMargin},
      {"loaded machine", std::vector<std::int64_t>(64, 3'000'000), DataPlaneThread::kMaxSpinMargin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DataPlaneThread::MarginFor(c.lateness_ns), c.margin) << c.name;
  }
}

}  // namespace
}  // namespace tessal::measurement
