/*
 * Checks how coroutines wait on one-shot completions, a mutex and a bounded queue, and what they
 * get when the wait is cancelled or the primitive is closed or destroyed. Coroutines are spawned
 * on a thread pool or on a strand of it, while the test thread drives the primitive and collects
 * results through blocking Get calls. Where a test needs a waiter to be parked first, it posts a
 * marker to the same strand after the waiter; a strand runs its work in order, so the marker
 * proves the waiter got as far as it could. Coroutines take the primitives by reference, so each
 * test collects their results before its locals go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/async_mutex.h"
#include "corvan/core/async_queue.h"
#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "corvan/core/task.h"
#include "runtime_test_util.h"

namespace corvan::core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

class AsyncPrimitivesTest : public ::testing::Test {
 protected:
  // Tasks spawned on the pool make progress only once it runs, so each test starts with its
  // threads already going.
  void SetUp() override { pool_.Run(); }
  IoPool pool_{4};
};

// --- Completion

TEST_F(AsyncPrimitivesTest, CompletionIsSetOnce) {
  Completion<std::string> completion;
  EXPECT_FALSE(completion.IsCompleted());
  EXPECT_TRUE(completion.TrySetValue("first"));
  EXPECT_FALSE(completion.TrySetValue("second"));
  EXPECT_FALSE(completion.TrySetCanceled());
  EXPECT_TRUE(completion.IsCompleted());
  // Reads the value after it was set, once by awaiting and once by blocking: neither consumes it,
  // and both see the first value.
  EXPECT_EQ(RunOn(pool_, completion.WaitAsync()), "first");
  EXPECT_EQ(completion.Get(), "first");
}

TEST_F(AsyncPrimitivesTest, CompletionDeliversFailuresAndCancellation) {
  Completion<int> failed;
  failed.TrySetException(std::make_exception_ptr(IoError("broken")));
  EXPECT_THROW(RunOn(pool_, failed.WaitAsync()), IoError);
  Completion<void> cancelled;
  cancelled.TrySetCanceled();
  EXPECT_THROW(RunOn(pool_, cancelled.WaitAsync()), OperationCanceled);
}

TEST_F(AsyncPrimitivesTest, CompletionWaitEndsWithTheTokenAndLeavesTheCompletionUnset) {
  Completion<int> completion;
  CancelSource source;
  // No marker is needed here: whether the waiter parks before or after the Cancel, it ends with
  // OperationCanceled.
  Task<int> waiter = Spawn(pool_.GetExecutor(), completion.WaitAsync(source.Token()));
  source.Cancel();
  EXPECT_THROW(waiter.Get(), OperationCanceled);
  EXPECT_FALSE(completion.IsCompleted());
  CancelSource already;
  already.Cancel();
  // With a token that is cancelled beforehand the wait must fail at once, since nothing will ever
  // set this completion.
  EXPECT_THROW(RunOn(pool_, completion.WaitAsync(already.Token())), OperationCanceled);
}

awaitable<int> SetThenMark(Completion<int>& completion, std::atomic<bool>& setter_went_on) {
  completion.TrySetValue(7);
  setter_went_on = true;
  co_return 0;
}

// Returns true only if the setter's mark was already visible when the wait returned, which means
// TrySetValue did not run this coroutine inside itself.
awaitable<bool> WaitAndLook(Completion<int>& completion, std::atomic<bool>& setter_went_on) {
  const int value = co_await completion.WaitAsync();
  co_return value == 7 && setter_went_on.load();
}

TEST(CompletionTest, WaiterIsResumedAfterTheSetterHasMovedOn) {
  // On one thread an inline resumption would run the waiter inside TrySetValue, before the
  // setter marks that it went on.
  IoPool pool(1);
  pool.Run();
  for (int round = 0; round < 20; ++round) {
    Completion<int> completion;
    std::atomic<bool> setter_went_on{false};
    // Spawned before the setter, so the pool's single thread reaches the waiter first and it is
    // parked when the value is set.
    Task<bool> waiter = Spawn(pool.GetExecutor(), WaitAndLook(completion, setter_went_on));
    Task<int> setter = Spawn(pool.GetExecutor(), SetThenMark(completion, setter_went_on));
    setter.Get();
    EXPECT_TRUE(waiter.Get());
  }
}

// The waiter has no token and nobody sets a value, so without the failure from the destructor
// parked.Get() would hang.
TEST_F(AsyncPrimitivesTest, DestroyedCompletionFailsItsWaiters) {
  auto completion = std::make_unique<Completion<int>>();
  auto strand = pool_.MakeStrand();
  Task<void> parked = Spawn(strand, completion->WaitDoneAsync());
  Completion<void> marker;  // runs on the strand after the waiter has parked
  asio::post(strand, [&] { marker.TrySetValue(); });
  marker.Get();
  completion.reset();
  EXPECT_THROW(parked.Get(), ObjectDisposed);
}

// Holds a strand busy until Release, so that what is posted to it waits.
class StrandBlocker {
 public:
  // Returns only when the posted handler is running. From then on the strand is occupied, and
  // anything posted to it stays queued until Release; one pool thread is blocked meanwhile.
  explicit StrandBlocker(const asio::any_io_executor& strand) {
    asio::post(strand, [this] {
      entered_.set_value();
      released_.get_future().wait();
    });
    entered_.get_future().wait();
  }
  // Call it once: a second set_value on the same promise throws.
  void Release() { released_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> released_;
};

TEST_F(AsyncPrimitivesTest, WaiterFailedByADestroyedCompletionCanStillBeCancelled) {
  // The completion is gone while its failed waiter has not run yet; cancelling the waiter's
  // token then must not reach into the destroyed completion.
  auto completion = std::make_unique<Completion<int>>();
  auto strand = pool_.MakeStrand();
  CancelSource source;
  Task<void> parked = Spawn(strand, completion->WaitDoneAsync(source.Token()));
  Completion<void> marker;
  asio::post(strand, [&] { marker.TrySetValue(); });
  marker.Get();
  // Blocks the strand after the waiter has parked and before the completion goes, so the waiter's
  // failure is decided but its resumption stays queued.
  StrandBlocker blocker(strand);
  completion.reset();
  source.Cancel();
  blocker.Release();
  // The first outcome wins: the waiter was failed by the destruction before the cancel came, so it
  // reports ObjectDisposed and not OperationCanceled.
  EXPECT_THROW(parked.Get(), ObjectDisposed);
}

TEST_F(AsyncPrimitivesTest, WaiterFailedByADestroyedMutexCanStillBeCancelled) {
  auto mutex = std::make_unique<AsyncMutex>();
  // Holding the lock here is what makes the later LockAsync park instead of succeeding.
  auto held = mutex->TryLock();
  ASSERT_TRUE(held.has_value());
  auto strand = pool_.MakeStrand();
  CancelSource source;
  // The lambda captures nothing on purpose of lifetime: the mutex reference and the token are
  // parameters, which the coroutine frame keeps, whereas captures would live in the lambda object.
  auto lock_and_drop = [](AsyncMutex& m, CancelToken token) -> awaitable<void> {
    AsyncMutex::Guard guard = co_await m.LockAsync(token);
  };
  Task<void> parked = Spawn(strand, lock_and_drop(*mutex, source.Token()));
  Completion<void> marker;
  asio::post(strand, [&] { marker.TrySetValue(); });
  marker.Get();
  StrandBlocker blocker(strand);
  // Close must come before the guard is released. In the other order the release would hand the
  // lock to the waiter, and this would no longer test a failed one.
  mutex->Close();
  // The waiter was failed by Close and never got the lock, so the mutex may go.
  held.reset();
  mutex.reset();
  source.Cancel();
  blocker.Release();
  EXPECT_THROW(parked.Get(), ObjectDisposed);
}

TEST_F(AsyncPrimitivesTest, LockHandedOverToAWaiterOutlivesTheMutex) {
  // The release hands the lock to the queued waiter by posting; before that post runs, the owner
  // closes and destroys the mutex, as no guard and no queued waiter exist at that moment.
  auto mutex = std::make_unique<AsyncMutex>();
  auto held = mutex->TryLock();
  ASSERT_TRUE(held.has_value());
  auto strand = pool_.MakeStrand();
  auto lock_and_hold = [](AsyncMutex& m) -> awaitable<bool> {
    AsyncMutex::Guard guard = co_await m.LockAsync();
    // Read after the mutex object is gone. The guard is also released after that, when the
    // coroutine ends, so neither step may depend on the destroyed object.
    co_return guard.OwnsLock();
  };
  Task<bool> granted = Spawn(strand, lock_and_hold(*mutex));
  Completion<void> marker;
  asio::post(strand, [&] { marker.TrySetValue(); });
  marker.Get();
  StrandBlocker blocker(strand);
  // The waiter becomes the owner here, but the blocked strand keeps it from running until Release,
  // after Close and the destruction.
  held->Unlock();
  mutex->Close();
  mutex.reset();
  blocker.Release();
  // A lock already handed over is not taken back by Close: the waiter gets a guard that owns it,
  // not ObjectDisposed.
  EXPECT_TRUE(granted.Get());
}

// --- AsyncMutex

awaitable<void> LockAndRecord(AsyncMutex& mutex, int id, std::vector<int>& order,
                              CancelToken token = {}) {
  // The guard lives to the end of the coroutine, so the push into the plain vector happens under
  // the lock, and finishing passes the lock on.
  AsyncMutex::Guard guard = co_await mutex.LockAsync(token);
  order.push_back(id);
}

TEST_F(AsyncPrimitivesTest, MutexHandsTheLockOverInArrivalOrder) {
  AsyncMutex mutex;
  auto strand = pool_.MakeStrand();
  std::optional<AsyncMutex::Guard> held = mutex.TryLock();
  ASSERT_TRUE(held.has_value());
  // A second TryLock fails even on the thread that holds the lock, so the mutex is not recursive.
  EXPECT_FALSE(mutex.TryLock().has_value());
  std::vector<int> order;
  std::vector<Task<void>> waiters;
  // All six go through one strand, so they reach the queue in loop order; spawned on the pool
  // directly, their arrival order would be open.
  for (int i = 0; i < 6; ++i) waiters.push_back(Spawn(strand, LockAndRecord(mutex, i, order)));
  // Everything posted to the strand before this marker has parked when it runs.
  Completion<void> parked;
  asio::post(strand, [&] { parked.TrySetValue(); });
  parked.Get();
  // Starts the chain: waiter 0 gets the lock, and each one that finishes releases it to the next.
  held.reset();
  for (auto& waiter : waiters) waiter.Get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.TryLock().has_value());
}

TEST_F(AsyncPrimitivesTest, CancelledMutexWaitLeavesTheQueueWithoutTheLock) {
  AsyncMutex mutex;
  auto strand = pool_.MakeStrand();
  std::optional<AsyncMutex::Guard> held = mutex.TryLock();
  std::vector<int> order;
  CancelSource cancel_second;
  Task<void> first = Spawn(strand, LockAndRecord(mutex, 1, order));
  Task<void> second = Spawn(strand, LockAndRecord(mutex, 2, order, cancel_second.Token()));
  Task<void> third = Spawn(strand, LockAndRecord(mutex, 3, order));
  Completion<void> parked;
  asio::post(strand, [&] { parked.TrySetValue(); });
  parked.Get();
  // Cancelled while the lock is still held, so the waiter leaves from the middle of the queue. It
  // must finish without waiting for the release.
  cancel_second.Cancel();
  EXPECT_THROW(second.Get(), OperationCanceled);
  held.reset();
  first.Get();
  third.Get();
  // The release passes from 1 straight to 3; a stale entry for 2 would either record it or leave
  // the third waiter stuck.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST_F(AsyncPrimitivesTest, ClosedMutexFailsQueuedAndLaterWaits) {
  AsyncMutex mutex;
  auto strand = pool_.MakeStrand();
  std::optional<AsyncMutex::Guard> held = mutex.TryLock();
  std::vector<int> order;
  Task<void> queued = Spawn(strand, LockAndRecord(mutex, 1, order));
  Completion<void> parked;
  asio::post(strand, [&] { parked.TrySetValue(); });
  parked.Get();
  mutex.Close();
  EXPECT_THROW(queued.Get(), ObjectDisposed);
  // Fails although the first guard still holds the lock: a closed mutex refuses a new wait instead
  // of queueing it.
  EXPECT_THROW(RunOn(pool_, LockAndRecord(mutex, 2, order)), ObjectDisposed);
  EXPECT_FALSE(mutex.TryLock().has_value());
  held.reset();  // the holder may still release it
  EXPECT_TRUE(order.empty());
}

awaitable<void> IncrementUnderLock(AsyncMutex& mutex, ITimeSource&, long& counter, int times) {
  for (int i = 0; i < times; ++i) {
    AsyncMutex::Guard guard = co_await mutex.LockAsync();
    // The read and the write are split by a suspension. If two coroutines held the lock together,
    // both could read 5 and both write 6, and one increment would be lost.
    const long seen = counter;
    // Give up the thread while holding the lock, so that others really queue behind it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    counter = seen + 1;
  }
}

TEST_F(AsyncPrimitivesTest, MutexExcludesAcrossThreads) {
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: the lock alone guards it
  std::vector<Task<void>> workers;
  for (int i = 0; i < 8; ++i) {
    workers.push_back(Spawn(pool_.GetExecutor(),
                            IncrementUnderLock(mutex, SystemTimeSource::Instance(), counter, 200)));
  }
  for (auto& worker : workers) worker.Get();
  // Eight workers with 200 rounds each give 1600; any lost update makes the sum smaller.
  EXPECT_EQ(counter, 8 * 200);
}

// --- AsyncQueue

awaitable<std::optional<int>> ReadOne(AsyncQueue<int>& queue, CancelToken token = {}) {
  co_return co_await queue.ReadAsync(token);
}

// The value is a parameter by value, so it stays in the coroutine frame while the write waits for
// room.
awaitable<void> WriteOne(AsyncQueue<int>& queue, int value, CancelToken token = {}) {
  co_await queue.WriteAsync(value, token);
}

TEST_F(AsyncPrimitivesTest, FullQueueHoldsTheWriterBackUntilAReaderMakesRoom) {
  AsyncQueue<int> queue(2);
  auto strand = pool_.MakeStrand();
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(queue.TryWrite(a));
  EXPECT_TRUE(queue.TryWrite(b));
  EXPECT_FALSE(queue.TryWrite(c));
  Task<void> writer = Spawn(strand, WriteOne(queue, 3));
  Completion<void> parked;
  asio::post(strand, [&] { parked.TrySetValue(); });
  parked.Get();
  EXPECT_FALSE(writer.IsDone());
  // The parked writer's value is not counted: the count stays at the capacity of 2.
  EXPECT_EQ(queue.Count(), 2u);
  EXPECT_EQ(RunOn(pool_, ReadOne(queue)), 1);
  writer.Get();
  // Reading 1 made room and the waiting 3 moved in, so the count is 2 again and the order is 2,
  // then 3.
  EXPECT_EQ(queue.Count(), 2u);
  EXPECT_EQ(RunOn(pool_, ReadOne(queue)), 2);
  EXPECT_EQ(RunOn(pool_, ReadOne(queue)), 3);
  EXPECT_FALSE(queue.TryRead().has_value());
}

TEST_F(AsyncPrimitivesTest, CloseDrainsReadersAndFailsWaitingWriters) {
  AsyncQueue<int> queue(1);
  auto strand = pool_.MakeStrand();
  RunOn(pool_, WriteOne(queue, 10));
  Task<void> blocked_writer = Spawn(strand, WriteOne(queue, 11));
  Completion<void> parked;
  asio::post(strand, [&] { parked.TrySetValue(); });
  parked.Get();
  // The buffered 10 stays readable after the close, while the parked 11 is refused and never
  // enters the queue.
  queue.Close();
  EXPECT_THROW(blocked_writer.Get(), InvalidOperation);
  EXPECT_THROW(RunOn(pool_, WriteOne(queue, 12)), InvalidOperation);
  EXPECT_EQ(RunOn(pool_, ReadOne(queue)), std::optional<int>(10));
  EXPECT_EQ(RunOn(pool_, ReadOne(queue)), std::nullopt);
  // The end is lasting: each further read gives an empty optional again instead of waiting.
  EXPECT_EQ(RunOn(pool_, ReadOne(queue)), std::nullopt);
}

TEST_F(AsyncPrimitivesTest, CloseWakesWaitingReadersWithTheEnd) {
  AsyncQueue<int> queue(4);
  std::vector<Task<std::optional<int>>> readers;
  // The readers may or may not be parked when the queue closes; both cases must end with an empty
  // optional, so no marker is used.
  for (int i = 0; i < 3; ++i) readers.push_back(Spawn(pool_.GetExecutor(), ReadOne(queue)));
  queue.Close();
  for (auto& reader : readers) EXPECT_EQ(reader.Get(), std::nullopt);
}

TEST_F(AsyncPrimitivesTest, CancelledQueueWaitsLoseNothing) {
  AsyncQueue<int> queue(1);
  auto strand = pool_.MakeStrand();
  CancelSource cancel_reader;
  Task<std::optional<int>> reader = Spawn(strand, ReadOne(queue, cancel_reader.Token()));
  cancel_reader.Cancel();
  EXPECT_THROW(reader.Get(), OperationCanceled);

  // The cancelled reader must not take this value; it has to be there for the read further down.
  RunOn(pool_, WriteOne(queue, 1));
  CancelSource cancel_writer;
  Task<void> writer = Spawn(strand, WriteOne(queue, 2, cancel_writer.Token()));
  cancel_writer.Cancel();
  EXPECT_THROW(writer.Get(), OperationCanceled);
  // Closing lets the last read end with an empty optional. Had the cancelled 2 slipped in, that
  // read would return it.
  queue.Close();
  EXPECT_EQ(RunOn(pool_, ReadOne(queue)), std::optional<int>(1));
  EXPECT_EQ(RunOn(pool_, ReadOne(queue)), std::nullopt);
}

// Writes the values from first to first + count - 1. The callers pass ranges that do not overlap:
// producer 2 writes 4000 to 5999.
awaitable<void> Produce(AsyncQueue<int>& queue, int first, int count) {
  for (int i = 0; i < count; ++i) co_await queue.WriteAsync(first + i);
}

awaitable<std::vector<int>> Consume(AsyncQueue<int>& queue) {
  std::vector<int> seen;
  while (true) {
    std::optional<int> value = co_await queue.ReadAsync();
    if (!value) break;
    seen.push_back(*value);
  }
  co_return seen;
}

TEST_F(AsyncPrimitivesTest, ManyProducersAndConsumersSeeEveryValueOnce) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 2000;
  // The capacity is tiny beside the 12000 values, so writers and readers keep having to wait for
  // each other.
  AsyncQueue<int> queue(8);
  std::vector<Task<void>> producers;
  std::vector<Task<std::vector<int>>> consumers;
  for (int c = 0; c < 4; ++c) consumers.push_back(Spawn(pool_.GetExecutor(), Consume(queue)));
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(Spawn(pool_.GetExecutor(), Produce(queue, p * kPerProducer, kPerProducer)));
  }
  // Every producer must be done before Close, as a writer still waiting would fail with
  // InvalidOperation. The consumers end only through Close, so they are collected after it.
  for (auto& producer : producers) producer.Get();
  queue.Close();
  std::multiset<int> all;
  for (auto& consumer : consumers) {
    std::vector<int> seen = consumer.Get();
    // One producer's values reach one consumer in the order written.
    std::vector<int> last(kProducers, -1);
    for (int v : seen) {
      // Dividing gives the producer: 4001 / 2000 is 2. The start value -1 lets producer 0 begin
      // with 0.
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
    all.insert(seen.begin(), seen.end());
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  int expected = 0;
  // The multiset is sorted and keeps duplicates, so comparing with 0, 1, 2 and so on finds a
  // doubled value even when a lost one makes the size come out right.
  for (int v : all) EXPECT_EQ(v, expected++);
}

}  // namespace
}  // namespace corvan::core
