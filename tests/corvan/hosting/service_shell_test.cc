/*
 * Tests the shell around a service's run method: it turns a stop signal into a cancelled token and
 * a log line, keeps a heap trim loop going beside the method, and passes on the method's own
 * failures. The fixture adds a recording log, a clock moved by hand and two completions, one set
 * when the run method starts and one that holds back its end. A test with a signal starts the
 * shell on the pool, waits until the run method has started, raises the signal and then waits for
 * the shell's task. Raising it before the handlers are installed would trigger the default action
 * and end the test process.
 */
#include "corvan/hosting/service_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "corvan/hosting/stop_events.h"
#include "support/manual_time_source.h"
#include "support/recording_log.h"

namespace corvan::hosting {
namespace {

namespace asio = boost::asio;
using core::CancelToken;
using core::Completion;
using std::chrono::seconds;

TEST(ServiceShellTest, CryptoCheckPassesHere) {
  EXPECT_EQ(ServiceShell::CheckCrypto(), std::nullopt);
}

#ifndef _WIN32
// Any name but the first three maps to SIGHUP, the only other one the tests use.
int SignalNumber(std::string_view name) {
  if (name == "SIGTERM") return SIGTERM;
  if (name == "SIGINT") return SIGINT;
  if (name == "SIGQUIT") return SIGQUIT;
  return SIGHUP;
}

// A stop request as the system makes it.
void RaiseStop(std::string_view name) { std::raise(SignalNumber(name)); }

// The handlers are gone: each stop signal has its default action again.
bool StopHandlersRemoved() {
  for (int number : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    struct sigaction current {};
    // With a null new action, sigaction changes nothing and only reports the current one.
    sigaction(number, nullptr, &current);
    // The flag is tested first because sa_handler has a meaning only without SA_SIGINFO; the two
    // kinds of handler may share storage.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
  }
  return true;
}
#else
// A stop request as the console handler receives it, for the event that stands for `name`.
void RaiseStop(std::string_view name) {
  const DWORD event = name == "SIGINT"    ? CTRL_C_EVENT
                      : name == "SIGQUIT" ? CTRL_BREAK_EVENT
                      : name == "SIGHUP"  ? CTRL_CLOSE_EVENT
                                          : CTRL_SHUTDOWN_EVENT;
  // False would mean that no StopEvents is open to take the event.
  EXPECT_TRUE(DeliverConsoleEvent(event)) << name;
}

// The handler is gone: an event would get the system's default action again.
bool StopHandlersRemoved() { return !DeliverConsoleEvent(CTRL_C_EVENT); }
#endif

class ServiceShellRunTest : public ::testing::Test {
 protected:
  // The options point back into the fixture, so a task started with them has to end before the
  // test does. The trim counter is atomic because trims run on a different thread from the one
  // that checks it.
  void SetUp() override {
    pool_.Run();
    options_.time = &time_;
    options_.trim = [this] { trims_.fetch_add(1); };
  }

  // A run method that reports its start, waits for its token, then for `release_`, and ends with
  // a cancellation, as a node's main loop does when it is stopped.
  ServiceShell::RunMethod StoppableRun() {
    return [this](CancelToken token) -> asio::awaitable<void> {
      started_.TrySetValue();
      // The callback owns a share of the completion, so it stays alive for the callback whatever
      // becomes of the coroutine's locals.
      auto stopped = std::make_shared<Completion<void>>();
      core::CancelRegistration on_stop = token.Register([stopped] { stopped->TrySetValue(); });
      co_await stopped->WaitAsync();
      // Lets a test keep the run method open after its token was cancelled, so that a second
      // signal meets a shell that is still stopping.
      co_await release_.WaitAsync();
      // After a signal the shell takes this exception as the normal end, and Get returns. Without
      // a signal it reaches the caller.
      throw core::OperationCanceled();
    };
  }

  core::Task<void> Start(ServiceShell::RunMethod run) {
    return core::Spawn(pool_.GetExecutor(), ServiceShell::RunAsync(std::move(run), log_, options_));
  }

  testing::ManualTimeSource time_;
  // Four threads, because one test blocks a pool thread inside its run method until the trim loop
  // has armed a timer. With a single thread the loop might never get to run.
  core::IoPool pool_{4};
  testing::RecordingLog log_;
  std::atomic<int> trims_{0};
  ServiceShellOptions options_;
  Completion<void> started_;
  Completion<void> release_;
};

TEST_F(ServiceShellRunTest, SigtermStopsWithOneLine) {
  // Set in advance, so the run method ends as soon as its token is cancelled.
  release_.TrySetValue();
  core::Task<void> shell = Start(StoppableRun());
  started_.Get();
  RaiseStop("SIGTERM");
  shell.Get();
  const auto lines = log_.Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::NodeLogLevel::Info);
  EXPECT_EQ(lines[0].message, "stopping");
  EXPECT_EQ(lines[0].fields.size(), 1u);
  EXPECT_EQ(lines[0].Field("result"), "SIGTERM");
  EXPECT_TRUE(StopHandlersRemoved());
}

TEST_F(ServiceShellRunTest, EachStopSignalIsNamed) {
  // Each pass has its own log and completion. A completion left set by the pass before would let
  // the signal be raised before the new run method has started.
  for (std::string_view name : {"SIGINT", "SIGQUIT", "SIGHUP"}) {
    testing::RecordingLog log;
    Completion<void> started;
    // Unlike StoppableRun, this method returns normally after the cancellation, so both ways of
    // ending after a signal are covered.
    auto run = [&started](CancelToken token) -> asio::awaitable<void> {
      started.TrySetValue();
      auto stopped = std::make_shared<Completion<void>>();
      core::CancelRegistration on_stop = token.Register([stopped] { stopped->TrySetValue(); });
      co_await stopped->WaitAsync();
    };
    core::Task<void> shell =
        core::Spawn(pool_.GetExecutor(), ServiceShell::RunAsync(run, log, options_));
    started.Get();
    RaiseStop(name);
    shell.Get();
    ASSERT_EQ(log.Count(), 1u) << name;
    EXPECT_EQ(log.Records()[0].Field("result"), name);
    EXPECT_TRUE(StopHandlersRemoved()) << name;
  }
}

TEST_F(ServiceShellRunTest, SecondSignalLogsAgainButStopsOnce) {
  std::atomic<int> runs{0};
  auto run = StoppableRun();
  core::Task<void> shell = Start([&runs, run](CancelToken token) {
    runs.fetch_add(1);
    return run(token);
  });
  started_.Get();
  RaiseStop("SIGINT");
  // Waiting for each record before going on fixes the order of the two lines.
  log_.WaitForCount(1);
  RaiseStop("SIGTERM");
  log_.WaitForCount(2);
  // Must come after the second signal: if the run method ended earlier, the shell could remove its
  // handlers first and SIGTERM would end the process.
  release_.TrySetValue();
  shell.Get();
  const auto lines = log_.WithMessage("stopping");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Field("result"), "SIGINT");
  EXPECT_EQ(lines[1].Field("result"), "SIGTERM");
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ServiceShellRunTest, RunMethodThatReturnsEndsQuietly) {
  auto run = [&](CancelToken token) -> asio::awaitable<void> {
    EXPECT_FALSE(token.IsCancellationRequested());
    co_return;
  };
  Start(run).Get();
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_EQ(time_.PendingCount(), 0u);  // the trim loop's timer is gone
  EXPECT_TRUE(StopHandlersRemoved());
}

TEST_F(ServiceShellRunTest, IoFailureIsRethrownAfterTheTrimLoopStopped) {
  auto run = [&](CancelToken) -> asio::awaitable<void> {
    time_.WaitForPending(1);  // the trim loop is running beside the run method
    // The co_return below is never reached, but it makes the lambda a coroutine, so the exception
    // is kept in the awaitable instead of leaving the call itself.
    throw core::IoError("disk gone");
    co_return;
  };
  core::Task<void> shell = Start(run);
  try {
    shell.Get();
    FAIL() << "expected the run method's failure";
  } catch (const core::IoError& error) {
    EXPECT_STREQ(error.what(), "disk gone");
  }
  // The run method saw one pending timer. None is left here, so the loop was stopped before the
  // failure reached the caller.
  EXPECT_EQ(time_.PendingCount(), 0u);
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_TRUE(StopHandlersRemoved());
}

TEST_F(ServiceShellRunTest, OwnCancellationWithoutSignalIsRethrown) {
  auto run = [](CancelToken) -> asio::awaitable<void> {
    throw core::OperationCanceled("gave up on its own");
    co_return;
  };
  try {
    Start(run).Get();
    FAIL() << "expected the cancellation";
  } catch (const core::OperationCanceled& error) {
    // The text shows that this is the run method's own exception and not one made by the shell.
    EXPECT_STREQ(error.what(), "gave up on its own");
  }
  EXPECT_TRUE(StopHandlersRemoved());
}

TEST_F(ServiceShellRunTest, TrimLoopAsksThreeTimesIn95Seconds) {
  core::CancelSource stop;
  core::Task<void> loop =
      core::Spawn(pool_.GetExecutor(), ServiceShell::TrimHeapAsync(stop.Token(), options_));
  int expected_trims = 0;
  // 19 steps of 5 seconds. Trims fall due at 30, 60 and 90, so three are expected.
  for (int elapsed = 5; elapsed <= 95; elapsed += 5) {
    // The loop must have armed its timer before the clock moves. Otherwise its wait would start
    // from a later time and shift the trims after it.
    time_.WaitForPending(1);
    time_.Advance(seconds(5));
    if (elapsed % 30 == 0) {
      ++expected_trims;
      // The next wait is armed only after the reclaim has run.
      while (trims_.load() < expected_trims) std::this_thread::yield();
    }
  }
  // The wait armed at 90 is only 5 seconds old, so it is still pending and no fourth trim has run.
  time_.WaitForPending(1);
  EXPECT_EQ(trims_.load(), 3);
  stop.Cancel();
  loop.Get();  // cancellation is its normal end
  EXPECT_EQ(trims_.load(), 3);
}

TEST_F(ServiceShellRunTest, TrimRunsOffThePoolThreads) {
  // Starts with the failing value, so only a store made by the trim callback can make the check
  // pass.
  std::atomic<bool> on_pool{true};
  Completion<void> trimmed;
  options_.trim = [&] {
    // Asked on the thread that runs the trim, and stored before trimmed is set, so the test thread
    // sees the answer once Get returns.
    on_pool = pool_.Context().get_executor().running_in_this_thread();
    trimmed.TrySetValue();
  };
  core::CancelSource stop;
  core::Task<void> loop =
      core::Spawn(pool_.GetExecutor(), ServiceShell::TrimHeapAsync(stop.Token(), options_));
  time_.WaitForPending(1);
  time_.Advance(seconds(30));
  trimmed.Get();
  EXPECT_FALSE(on_pool.load());
  // The loop has to end here, as the trim callback refers to locals of this test.
  stop.Cancel();
  loop.Get();
}

}  // namespace
}  // namespace corvan::hosting
