/*
 * Exercises delays, periodic timers, task joins, cancellable Asio operations and error
 * translation. Coroutines are spawned on a thread pool while the test thread steers them through
 * manual time, completions used as gates, and cancel sources. A test that advances time first
 * waits until the expected number of timers is pending, because the coroutine arms its timer on
 * another thread. Gates passed by reference are opened and their tasks joined before the test
 * returns, since the coroutines still use them.
 */
#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvan/core/runtime.h"
#include "runtime_test_util.h"
#include "support/manual_time_source.h"

namespace corvan::core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::seconds;

using TimeAndTaskTest = PoolAndManualTimeTest;

// Returns the id of the thread the coroutine resumed on, so a caller can tell whether the pool or
// the thread advancing time ran it.
awaitable<std::thread::id> DelayAndReport(ITimeSource& time, std::chrono::nanoseconds d,
                                          CancelToken token = {}) {
  co_await time.DelayAsync(d, token);
  co_return std::this_thread::get_id();
}

TEST_F(TimeAndTaskTest, DelayEndsOnlyWhenTimeHasPassedAndResumesOnThePool) {
  Task<std::thread::id> delay = Spawn(pool_.GetExecutor(), DelayAndReport(time_, seconds(30)));
  // The delay must be armed before time moves; otherwise the 29 s could pass before it starts, and
  // its 30 s would then count from a later moment.
  time_.WaitForPending(1);
  time_.Advance(seconds(29));
  EXPECT_FALSE(delay.IsDone());
  time_.Advance(seconds(1));
  // Advance runs on the test thread, so a different id shows that the continuation was handed to
  // the pool and not run inside Advance.
  EXPECT_NE(delay.Get(), std::this_thread::get_id());
  EXPECT_EQ(time_.PendingCount(), 0u);
}

TEST_F(TimeAndTaskTest, ZeroDelayCompletes) { RunOn(pool_, DelayAndReport(time_, seconds(0))); }

TEST_F(TimeAndTaskTest, CancelledDelayThrowsAndDisarms) {
  CancelSource source;
  Task<std::thread::id> delay =
      Spawn(pool_.GetExecutor(), DelayAndReport(time_, seconds(30), source.Token()));
  time_.WaitForPending(1);
  source.Cancel();
  EXPECT_THROW(delay.Get(), OperationCanceled);
  EXPECT_EQ(time_.PendingCount(), 0u);
  // The token is cancelled before this delay starts. Nobody advances time here, so the call can
  // return only if the delay notices that by itself.
  EXPECT_THROW(RunOn(pool_, DelayAndReport(time_, seconds(1), source.Token())), OperationCanceled);
}

awaitable<int> CountTicks(PeriodicTimer& timer, int ticks) {
  for (int i = 0; i < ticks; ++i) co_await timer.WaitForNextTickAsync();
  co_return ticks;
}

TEST_F(TimeAndTaskTest, MissedTicksCoalesceIntoOne) {
  PeriodicTimer timer(time_, seconds(10));
  time_.Advance(seconds(35));  // three ticks passed unwatched: one is pending
  RunOn(pool_, CountTicks(timer, 1));
  // The ticks of 10, 20 and 30 s left one pending tick, which the wait above took. This wait must
  // therefore arm a timer: it is still open at 35 + 4 = 39 s and ends at 40 s.
  Task<int> next = Spawn(pool_.GetExecutor(), CountTicks(timer, 1));
  time_.WaitForPending(1);
  time_.Advance(seconds(4));
  EXPECT_FALSE(next.IsDone());
  time_.Advance(seconds(1));  // the schedule stays on multiples of the period: 40 s
  EXPECT_EQ(next.Get(), 1);
}

TEST_F(TimeAndTaskTest, PeriodicTimerTicksOncePerPeriod) {
  PeriodicTimer timer(time_, seconds(10));
  Task<int> ticks = Spawn(pool_.GetExecutor(), CountTicks(timer, 3));
  for (int i = 0; i < 3; ++i) {
    // Each round waits until the coroutine has armed its next wait. Advancing twice without this
    // could merge two periods into one pending tick, and the third tick would then never come.
    time_.WaitForPending(1);
    time_.Advance(seconds(10));
  }
  EXPECT_EQ(ticks.Get(), 3);
}

TEST_F(TimeAndTaskTest, PeriodicWaitIsCancellable) {
  PeriodicTimer timer(time_, seconds(10));
  CancelSource source;
  auto wait = timer.WaitForNextTickAsync(source.Token());
  // An awaitable can only be moved, and its body starts to run once it is spawned, so the timer is
  // armed after this line.
  Task<void> waiting = Spawn(pool_.GetExecutor(), std::move(wait));
  time_.WaitForPending(1);
  source.Cancel();
  EXPECT_THROW(waiting.Get(), OperationCanceled);
}

// --- Tasks

awaitable<int> Answer() { co_return 42; }
// The unreachable co_return makes this a coroutine. Without it the function would throw at the
// call, before Spawn had a task to keep the failure in.
awaitable<int> Fail() {
  throw IoError("broken pipe");
  co_return 0;
}
awaitable<void> WaitFor(Completion<void>& gate) { co_await gate.WaitAsync(); }
// Ends by failing, but only once the gate opens, so a test decides when the failure happens.
awaitable<void> FailAfter(Completion<void>& gate) {
  co_await gate.WaitAsync();
  throw InvalidData("bad");
}

TEST_F(TimeAndTaskTest, JoinGivesTheValueOrRethrowsTheFailure) {
  EXPECT_EQ(Spawn(pool_.GetExecutor(), Answer()).Get(), 42);
  Task<int> failing = Spawn(pool_.GetExecutor(), Fail());
  EXPECT_THROW(failing.Get(), IoError);
  try {
    // The failure stays in the task: Get has already thrown it once, and a join afterwards throws
    // it again with its message intact.
    RunOn(pool_, failing.JoinAsync());
    FAIL();
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "broken pipe");
  }
}

TEST_F(TimeAndTaskTest, DroppedHandleLetsTheTaskFinish) {
  Completion<void> done;
  // The coroutine reaches its captures through the lambda object, which is not copied into the
  // coroutine frame. The lambda is therefore a named local; a temporary would be destroyed at the
  // end of the Spawn statement, perhaps before the body ran.
  auto finish = [&]() -> awaitable<void> {
    done.TrySetValue();
    co_return;
  };
  Spawn(pool_.GetExecutor(), finish());
  done.Get();
  Spawn(pool_.GetExecutor(), Fail());  // its failure stays in the dropped handle
}

TEST_F(TimeAndTaskTest, CancelledJoinLeavesTheTaskRunning) {
  Completion<void> gate;
  Task<void> task = Spawn(pool_.GetExecutor(), WaitFor(gate));
  CancelSource source;
  Task<void> join = Spawn(pool_.GetExecutor(), task.JoinAsync(source.Token()));
  source.Cancel();
  EXPECT_THROW(join.Get(), OperationCanceled);
  // The gate is still closed, so the task cannot have ended for a reason of its own; cancelling
  // the join touched the join alone.
  EXPECT_FALSE(task.IsDone());
  // WaitFor holds a reference to the local gate, so the task has to end before the test returns.
  gate.TrySetValue();
  task.Get();
}

TEST_F(TimeAndTaskTest, BoundedJoinReportsWhetherTheTaskEnded) {
  Completion<void> gate;
  Task<void> task = Spawn(pool_.GetExecutor(), WaitFor(gate));
  Task<bool> bounded = Spawn(pool_.GetExecutor(), task.JoinForAsync(time_, seconds(5)));
  time_.WaitForPending(1);
  time_.Advance(seconds(5));
  // Running out of time is reported as false and not thrown, and the task keeps running.
  EXPECT_FALSE(bounded.Get());
  EXPECT_FALSE(task.IsDone());
  gate.TrySetValue();
  task.Get();
  // The task has ended by now, so the join returns true without any advance of time, and no
  // deadline timer is left armed.
  EXPECT_TRUE(RunOn(pool_, task.JoinForAsync(time_, seconds(5))));
  EXPECT_EQ(time_.PendingCount(), 0u);
}

// Shares ownership of the gate, as the coroutine may outlive the scope that spawned it. The
// returned value tells the tasks of a test apart.
awaitable<int> ValueAfter(std::shared_ptr<Completion<void>> gate, int value) {
  co_await gate->WaitAsync();
  co_return value;
}

TEST_F(TimeAndTaskTest, JoinsAndWaitsOwnTheTaskStateBeyondTheHandle) {
  const auto executor = pool_.GetExecutor();
  auto gate = std::make_shared<Completion<void>>();
  // Each handle is a temporary, gone before its join is awaited.
  awaitable<int> join = Spawn(executor, ValueAfter(gate, 5)).JoinAsync();
  // The temporary task handle dies at the end of each of these statements, before the awaitable
  // has started, so the awaitable itself must keep the task's state alive.
  awaitable<void> wait = Spawn(executor, ValueAfter(gate, 6)).WaitAsync();
  awaitable<bool> bounded = Spawn(executor, ValueAfter(gate, 7)).JoinForAsync(time_, seconds(5));
  Task<int> joining = Spawn(executor, std::move(join));
  Task<void> waiting = Spawn(executor, std::move(wait));
  Task<bool> bounding = Spawn(executor, std::move(bounded));
  // Of the three waits only the bounded one uses the time source, so one pending timer shows that
  // it is running before the gate opens.
  time_.WaitForPending(1);
  gate->TrySetValue();
  EXPECT_EQ(joining.Get(), 5);
  waiting.Get();
  EXPECT_TRUE(bounding.Get());

  // Awaited only after the task has ended.
  auto ended = std::make_shared<Completion<void>>();
  ended->TrySetValue();
  awaitable<int> late = Spawn(executor, ValueAfter(ended, 8)).JoinAsync();
  awaitable<bool> late_bounded =
      Spawn(executor, ValueAfter(ended, 9)).JoinForAsync(time_, seconds(5));
  EXPECT_EQ(RunOn(pool_, std::move(late)), 8);
  // Manual time stands still here, so true can only come from the task's end.
  EXPECT_TRUE(RunOn(pool_, std::move(late_bounded)));
}

TEST_F(TimeAndTaskTest, WhenAnyWaitsForTheFirstToEndEvenByFailing) {
  Completion<void> never;
  Completion<void> fail_gate;
  Task<void> blocked = Spawn(pool_.GetExecutor(), WaitFor(never));
  Task<void> failing = Spawn(pool_.GetExecutor(), FailAfter(fail_gate));
  Task<std::size_t> any = Spawn(pool_.GetExecutor(), WhenAnyAsync({blocked, failing}));
  fail_gate.TrySetValue();
  // The result is the position in the list, and the failure of that task is not thrown here; it
  // still comes out of the task's own Get below.
  EXPECT_EQ(any.Get(), 1u);
  EXPECT_THROW(failing.Get(), InvalidData);
  EXPECT_FALSE(blocked.IsDone());
  never.TrySetValue();
  blocked.Get();
}

TEST_F(TimeAndTaskTest, WhenAnyPrefersTheEarliestOfTasksAlreadyEnded) {
  Task<int> first = Spawn(pool_.GetExecutor(), Answer());
  Task<int> second = Spawn(pool_.GetExecutor(), Fail());
  first.BlockingWait();
  // This wait returns normally although the task failed; only Get and the joins rethrow.
  second.BlockingWait();
  // Both tasks have ended, so position decides, not outcome or order of completion: index 0 is the
  // failed task here and the successful one below.
  EXPECT_EQ(RunOn(pool_, WhenAnyAsync({second, first})), 0u);
  EXPECT_EQ(RunOn(pool_, WhenAnyAsync({first, second})), 0u);
}

// --- Binding Asio operations to a token

awaitable<std::size_t> AcceptOnce(asio::ip::tcp::acceptor& acceptor, CancelToken token) {
  asio::ip::tcp::socket peer(co_await asio::this_coro::executor);
  // The error arrives as a value, not as an exception. ThrowError then needs the token to tell a
  // requested cancellation from any other aborted operation.
  auto [error] = co_await CancellableAsync(token, acceptor.async_accept(peer, asio::deferred));
  if (error) ThrowError(error, token);
  co_return 1;
}

TEST_F(TimeAndTaskTest, TokenCancelsAPendingAsioOperation) {
  auto strand = pool_.MakeStrand();
  // Port 0 lets the system pick a free port, which the client reads back below. The acceptor
  // shares its strand with the coroutine that uses it.
  asio::ip::tcp::acceptor acceptor(strand, {asio::ip::make_address("127.0.0.1"), 0});
  CancelSource parent;
  CancelSource linked(parent.Token());
  Task<std::size_t> accept = Spawn(strand, AcceptOnce(acceptor, linked.Token()));
  // Only the parent is cancelled; the accept holds the linked source's token, so the cancellation
  // has to pass through the link.
  parent.Cancel();
  EXPECT_THROW(accept.Get(), OperationCanceled);

  // The acceptor stays usable, and an operation that completes returns its result.
  Task<std::size_t> second = Spawn(strand, AcceptOnce(acceptor, CancelToken()));
  asio::ip::tcp::socket client(pool_.Context());
  // The acceptor has been listening since it was constructed, so this blocking connect succeeds
  // whether or not the second accept has started yet.
  client.connect(acceptor.local_endpoint());
  EXPECT_EQ(second.Get(), 1u);
}

awaitable<void> WaitTimer(CancelToken token) {
  // The hour is far beyond any test run, so only a cancellation can end this wait. The timer lives
  // in the coroutine frame and goes with it.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [error] = co_await CancellableAsync(token, timer.async_wait(asio::deferred));
  if (error) ThrowError(error, token);
}

TEST_F(TimeAndTaskTest, ManyCancelledTimerWaitsAllEnd) {
  std::vector<CancelSource> sources(20);
  std::vector<Task<void>> waits;
  for (auto& source : sources)
    waits.push_back(Spawn(pool_.MakeStrand(), WaitTimer(source.Token())));
  std::vector<std::thread> cancellers;
  // One thread per source, so the cancellations run at the same time as each other and as the
  // waits on the pool.
  for (auto& source : sources) cancellers.emplace_back([&source] { source.Cancel(); });
  for (auto& thread : cancellers) thread.join();
  for (auto& wait : waits) EXPECT_THROW(wait.Get(), OperationCanceled);
}

TEST_F(TimeAndTaskTest, CancelledTimerWaitsOnThePlainPoolExecutorAllEnd) {
  // Not on a strand: the operation's cancellation must still never race its start or its end.
  // The cancellations run while the waits are being spawned, so they meet them in every stage.
  constexpr std::size_t kWaits = 3000;
  // Both vectors get their full size up front: other threads reach into the elements while the
  // loop fills them, so growth must not move them.
  std::vector<CancelSource> sources(kWaits);
  std::vector<Task<void>> waits(kWaits);
  StartWhileCancelling(sources, 3, [&](std::size_t i) {
    waits[i] = Spawn(pool_.GetExecutor(), WaitTimer(sources[i].Token()));
  });
  for (auto& wait : waits) EXPECT_THROW(wait.Get(), OperationCanceled);
}

// An operation that ignores per-operation cancellation, as the resolver does: it completes only
// when the test finishes it. Its handler is kept as it is (a type-erased handler would bring a
// cancellation state of its own into the slot).
class IgnoringOperation {
 public:
  // The given executor is the fallback for handlers that have none of their own.
  explicit IgnoringOperation(asio::any_io_executor io) : io_(std::move(io)) {}

  template <class Token>
  auto AsyncRun(Token&& token) {
    // Runs when the operation is awaited, not when AsyncRun is called, as the deferred token only
    // packages it. It captures this object by pointer, so the object must outlive the await.
    auto initiate = [this](auto handler) {
      using Handler = decltype(handler);
      // Read before the handler is moved away in the next statement.
      asio::any_io_executor executor = asio::get_associated_executor(handler, io_);
      auto pending = std::make_unique<Pending<Handler>>(std::move(handler), std::move(executor));
      std::lock_guard lock(mutex_);
      // There is room for one operation at a time: starting another before Finish would destroy
      // the stored handler without calling it.
      pending_ = std::move(pending);
      changed_.notify_all();
    };
    return asio::async_initiate<Token, void(boost::system::error_code, int)>(initiate, token);
  }

  void WaitForPending() {
    std::unique_lock lock(mutex_);
    // The predicate covers an operation that started before this call, whose notification would
    // otherwise be missed.
    changed_.wait(lock, [this] { return pending_ != nullptr; });
  }

  // Completes the operation with `value`, through the handler's own executor.
  void Finish(int value) {
    // Needs a stored operation, so callers go through WaitForPending first.
    std::unique_ptr<PendingBase> pending;
    {
      std::lock_guard lock(mutex_);
      // Moving the pointer out leaves the member null, so the next WaitForPending waits for a new
      // operation. The handler is completed outside the lock.
      pending = std::move(pending_);
    }
    pending->Complete(value);
  }

 private:
  // Hides the handler's type, known only inside AsyncRun, so that an ordinary member can hold it.
  struct PendingBase {
    virtual ~PendingBase() = default;
    virtual void Complete(int value) = 0;
  };
  template <class Handler>
  struct Pending final : PendingBase {
    Pending(Handler h, asio::any_io_executor e) : handler(std::move(h)), executor(std::move(e)) {}
    void Complete(int value) override {
      // Posting keeps the handler from running inside Finish. It moves into the posted function,
      // because Finish destroys this object as soon as Complete returns.
      asio::post(executor, [h = std::move(handler), value]() mutable {
        // Reports success even after a cancellation, so a cancelled await has to get its error
        // from CancellableAsync and not from the operation.
        std::move(h)(boost::system::error_code(), value);
      });
    }
    Handler handler;
    asio::any_io_executor executor;
  };

  asio::any_io_executor io_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<PendingBase> pending_;
};

awaitable<int> AwaitIgnoring(IgnoringOperation& operation, CancelToken token) {
  auto [error, value] = co_await CancellableAsync(token, operation.AsyncRun(asio::deferred));
  if (error) ThrowError(error, token);
  co_return value;
}

TEST_F(TimeAndTaskTest, CancellationEndsTheAwaitOfAnOperationThatIgnoresIt) {
  for (const bool on_strand : {true, false}) {
    SCOPED_TRACE(on_strand ? "strand" : "plain executor");
    const auto executor = on_strand ? pool_.MakeStrand() : pool_.GetExecutor();
    IgnoringOperation operation(executor);
    CancelSource source;
    Task<int> await = Spawn(executor, AwaitIgnoring(operation, source.Token()));
    // The operation must have started before it is cancelled: otherwise Finish might find no
    // stored handler.
    operation.WaitForPending();
    source.Cancel();
    // The operation ends only after the cancellation; the await has not waited for it.
    operation.Finish(5);
    // The late result 5 is discarded in favour of the cancellation.
    EXPECT_THROW(await.Get(), OperationCanceled);

    // Uncancelled, the same operation returns its result.
    Task<int> plain = Spawn(executor, AwaitIgnoring(operation, CancelToken()));
    operation.WaitForPending();
    operation.Finish(6);
    EXPECT_EQ(plain.Get(), 6);
  }
}

// --- Error translation

TEST(AsioErrorsTest, TranslatesIntoTheFailureKinds) {
  CancelSource cancelled;
  cancelled.Cancel();
  const boost::system::error_code aborted = asio::error::operation_aborted;
  // The same aborted code has two meanings: with a cancelled token it is a cancellation, and
  // without one, as below, it is a socket error.
  EXPECT_THROW(ThrowError(aborted, cancelled.Token()), OperationCanceled);
  try {
    ThrowError(aborted);
    FAIL();
  } catch (const SocketError& error) {
    EXPECT_EQ(error.Condition(), std::errc::operation_canceled);
  }
  try {
    ThrowError(asio::error::connection_refused);
    FAIL();
  } catch (const SocketError& error) {
    EXPECT_EQ(error.Condition(), std::errc::connection_refused);
    EXPECT_EQ(error.ErrorName(), "ECONNREFUSED");
  }
  EXPECT_TRUE(IsEndOfStream(asio::error::eof));
  // A TLS stream cut off without its closing message counts as an end of stream, just like a plain
  // eof, while a connection reset does not.
  EXPECT_TRUE(IsEndOfStream(asio::ssl::error::stream_truncated));
  EXPECT_FALSE(IsEndOfStream(asio::error::connection_reset));
  EXPECT_THROW(ThrowError(asio::error::eof), IoError);
  EXPECT_THROW(ThrowError(asio::ssl::error::stream_truncated), IoError);
  const boost::system::error_code tls(0x0A000086, asio::error::get_ssl_category());
  EXPECT_TRUE(IsTlsError(tls));
  EXPECT_THROW(ThrowError(tls), IoError);

  auto translated = TranslateException(
      std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset)));
  EXPECT_THROW(std::rethrow_exception(translated), SocketError);
  auto other = std::make_exception_ptr(InvalidData("x"));
  // Compares the pointers, so an exception that did not come from Asio must come back as the same
  // object, not as an equal copy.
  EXPECT_EQ(TranslateException(other), other);
}

}  // namespace
}  // namespace corvan::core
