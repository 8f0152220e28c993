/*
 * Tests a queue that holds frames until they are acknowledged, within a byte budget, an entry
 * limit and a window on the bytes in flight. Enqueue adds a frame and drops the oldest ones to
 * make room, TakeNextAsync hands out the next frame or waits while it does not fit the window, and
 * Ack removes frames and lets waiting takers look again. A taken frame still counts towards the
 * total, and as in flight, until it is acknowledged or dropped. The fixture runs its takers on a
 * single pool thread, where a posted no-op and WaitCount show that a taker has parked; the last
 * test uses several threads at once.
 */
#include "corvan/link/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"

namespace corvan::link {
namespace {

using core::CancelSource;
using core::IoPool;
using core::Spawn;
using core::Task;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kBudget = 8 * kMiB;
constexpr std::int64_t kWindow = 2 * kMiB;
// The largest 32-bit signed value, so that only the byte budget can cause a drop.
constexpr std::int32_t kNoEntryLimit = 2147483647;

// Writes n into the last four bytes, highest byte first, so different numbers give different ids.
// IdOf(258) ends in 00 00 01 02.
OutboxId IdOf(std::uint32_t n) {
  OutboxId id{};
  id[12] = static_cast<std::uint8_t>(n >> 24);
  id[13] = static_cast<std::uint8_t>(n >> 16);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// A body that makes the whole tagged frame `frame_size` bytes.
std::vector<std::uint8_t> BodyFor(std::int64_t frame_size, std::uint8_t fill = 0xAB) {
  // frame_size must be at least the 17 bytes of the header; anything smaller would wrap around to
  // a huge unsigned size. A frame of 100 gets a body of 83.
  return std::vector<std::uint8_t>(static_cast<std::size_t>(frame_size) - TaggedFrame::kHeaderSize,
                                   fill);
}

void EnqueueSized(Outbox& outbox, std::uint32_t n, std::int64_t frame_size) {
  outbox.Enqueue(TaggedFrame::kRawChunkTag, IdOf(n), BodyFor(frame_size));
}

OutboxId IdInFrame(const SharedBytes& frame) {
  OutboxId id{};
  // Byte 0 is the tag and bytes 1 to 16 are the id, so the frame must hold at least 17 bytes.
  std::copy(frame.data() + 1, frame.data() + 17, id.begin());
  return id;
}

// One pool thread: handlers run in the order they were posted, so a posted no-op that has run
// proves that every wake-up posted before it has run too (and the taker has parked again).
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }

  // Must be called from outside the pool: its only thread would otherwise wait for a handler that
  // it has to run itself.
  void Drain() {
    std::promise<void> done;
    boost::asio::post(pool_.GetExecutor(), [&done] { done.set_value(); });
    done.get_future().wait();
  }
  // Starts a take and waits until it has parked.
  Task<SharedBytes> StartWaitingTake(Outbox& outbox, std::int64_t window,
                                     core::CancelToken token = {}) {
    // Read before the take starts. The count rises by one each time a take parks, so exactly one
    // more after the drain shows that this take looked, found nothing it could hand out and is
    // waiting.
    const std::uint64_t before = outbox.WaitCount();
    Task<SharedBytes> take = Spawn(pool_.GetExecutor(), outbox.TakeNextAsync(window, token));
    Drain();
    EXPECT_EQ(outbox.WaitCount(), before + 1);
    EXPECT_FALSE(take.IsDone());
    return take;
  }
  // Blocks the test until a frame is handed out, so it suits only places where one is due;
  // otherwise the test hangs.
  SharedBytes TakeNow(Outbox& outbox, std::int64_t window) {
    return Spawn(pool_.GetExecutor(), outbox.TakeNextAsync(window)).Get();
  }

  // Drain relies on the single thread. With more, its no-op could overtake a wake-up that was
  // posted before it.
  IoPool pool_{1};
};

TEST(TaggedFrameTest, LayoutIsTagIdThenBody) {
  OutboxId id{};
  // The id's bytes all differ, so a shifted or reversed id would show. The tag 17 is the 0x11 at
  // the front of the expected bytes.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  const std::vector<std::uint8_t> empty = TaggedFrame::Encode(17, id, {});
  const std::vector<std::uint8_t> expected = {0x11, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
  EXPECT_EQ(empty, expected);

  const std::vector<std::uint8_t> body = {0xde, 0xad};
  std::vector<std::uint8_t> with_body = expected;
  // Only the tag changes, and the body follows the id directly with no length between them: 17 + 2
  // = 19 bytes.
  with_body[0] = 0x05;
  with_body.insert(with_body.end(), body.begin(), body.end());
  EXPECT_EQ(TaggedFrame::Encode(5, id, body), with_body);
}

// A list of enqueues and the state they must leave. dropped_calls has one element for each Enqueue
// that dropped something, holding the number of frames it dropped.
struct BudgetCase {
  std::string name;
  std::int64_t max_bytes;
  std::int32_t max_entries;
  std::vector<std::int64_t> frame_sizes;  // enqueued under ids 1, 2, ...
  std::vector<std::uint32_t> kept;        // ids left, oldest first
  std::vector<std::int32_t> dropped_calls;
};

TEST(OutboxBudgetTest, DropsTheOldestToMakeRoom) {
  // Sizes include the header. Three frames of 3 MiB make 9, over the budget of 8, so id 1 goes.
  // With a budget of 100, four frames of 20 and one of 90 make 170; dropping three still leaves
  // 110, so all four go in one call. A frame larger than the whole budget is queued anyway, after
  // everything older has been dropped.
  const std::vector<BudgetCase> cases = {
      {"three of 3 MiB drop the first",
       kBudget,
       kNoEntryLimit,
       {3 * kMiB, 3 * kMiB, 3 * kMiB},
       {2, 3},
       {1}},
      {"exactly the budget drops nothing",
       kBudget,
       kNoEntryLimit,
       {4 * kMiB, 4 * kMiB},
       {1, 2},
       {}},
      {"one byte over drops one",
       kBudget,
       kNoEntryLimit,
       {4 * kMiB, 4 * kMiB, 1 * 17 + 0},
       {2, 3},
       {1}},
      {"a frame larger than the budget is queued alone",
       kBudget,
       kNoEntryLimit,
       {1 * kMiB, 2 * kMiB, 17, 9 * kMiB},
       {4},
       {3}},
      {"a frame larger than the budget into an empty outbox",
       kBudget,
       kNoEntryLimit,
       {9 * kMiB},
       {1},
       {}},
      {"the frame after an oversized one drops it",
       kBudget,
       kNoEntryLimit,
       {9 * kMiB, 17},
       {2},
       {1}},
      {"several drops in one enqueue are counted together",
       100,
       kNoEntryLimit,
       {20, 20, 20, 20, 90},
       {5},
       {4}},
      {"the entry limit drops the oldest", kBudget, 2, {17, 18, 19, 20}, {3, 4}, {1, 1}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox(c.max_bytes, c.max_entries);
    std::vector<std::int32_t> calls;
    std::int64_t dropped_bytes = 0;
    // Set before the first Enqueue, so that no drop goes unreported.
    outbox.SetDropped([&calls, &dropped_bytes](std::int32_t n, std::int64_t bytes) {
      calls.push_back(n);
      dropped_bytes += bytes;
    });
    for (std::size_t i = 0; i < c.frame_sizes.size(); ++i) {
      EnqueueSized(outbox, static_cast<std::uint32_t>(i + 1), c.frame_sizes[i]);
    }
    std::int64_t kept_bytes = 0;
    for (std::uint32_t id : c.kept) {
      EXPECT_TRUE(outbox.Contains(IdOf(id))) << id;
      // Ids start at 1 and the sizes at index 0, so id 2 has the size at index 1.
      kept_bytes += c.frame_sizes[id - 1];
    }
    std::int64_t all_bytes = 0;
    for (const std::int64_t size : c.frame_sizes) all_bytes += size;
    // Nothing is acknowledged in this test, so each byte enqueued is either still held or was
    // reported as dropped.
    EXPECT_EQ(dropped_bytes, all_bytes - kept_bytes);
    EXPECT_EQ(outbox.Count(), c.kept.size());
    EXPECT_EQ(outbox.TotalBytes(), kept_bytes);
    EXPECT_EQ(calls, c.dropped_calls);
    std::int64_t dropped_total = 0;
    for (std::int32_t n : c.dropped_calls) dropped_total += n;
    // The total counts frames, not bytes or calls: one call that drops four adds 4.
    EXPECT_EQ(outbox.DroppedTotal(), dropped_total);
  }
}

TEST_F(OutboxTest, KeptFramesGoOutOldestFirst) {
  Outbox outbox(kBudget, kNoEntryLimit);
  // The third frame would bring the total to 9 MiB against a budget of 8, so id 1 is dropped and
  // the first take gets id 2.
  for (std::uint32_t n = 1; n <= 3; ++n) EnqueueSized(outbox, n, 3 * kMiB);
  // Each 3 MiB frame exceeds the window, so each goes only once nothing is in flight.
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(2));
  const std::array<OutboxId, 1> first = {IdOf(2)};
  // Needed before the next take, which would otherwise wait forever behind the 3 MiB in flight.
  outbox.Ack(first);
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(3));
}

TEST_F(OutboxTest, DuplicateIdChangesNothingAndWakesNobody) {
  Outbox outbox(kBudget, kNoEntryLimit);
  // 17 + 3 = 20 bytes, which is exactly the window used by the takes below.
  outbox.Enqueue(17, IdOf(1), std::vector<std::uint8_t>{1, 2, 3});
  outbox.Enqueue(17, IdOf(2), BodyFor(3 * kMiB));
  // Id 1 goes into flight; id 2 does not fit beside it, so a second take waits.
  const SharedBytes first = TakeNow(outbox, 20);
  Task<SharedBytes> waiting = StartWaitingTake(outbox, 20);
  const std::uint64_t waits = outbox.WaitCount();

  // Both duplicates differ in size from the frames they repeat, so a replacement would change the
  // totals checked below.
  outbox.Enqueue(17, IdOf(1), BodyFor(1 * kMiB, 0x01));     // in flight
  outbox.Enqueue(9, IdOf(2), std::vector<std::uint8_t>{});  // queued
  Drain();
  // A taker that was woken would have looked, parked again and raised the count. An unchanged
  // count means that no wake-up was sent.
  EXPECT_EQ(outbox.WaitCount(), waits);
  EXPECT_FALSE(waiting.IsDone());
  EXPECT_EQ(outbox.Count(), 2u);
  EXPECT_EQ(outbox.TotalBytes(), 20 + 3 * kMiB);
  EXPECT_EQ(outbox.InflightBytes(), 20);

  const std::array<OutboxId, 1> ack = {IdOf(1)};
  // Nothing is in flight after this, so id 2 may go although it is far larger than the window of
  // 20.
  outbox.Ack(ack);
  const SharedBytes second = waiting.Get();
  EXPECT_EQ(second.size(), static_cast<std::size_t>(3 * kMiB));
  EXPECT_EQ(second.data()[0], 17);  // the first frame under id 2, not the discarded one
}

TEST_F(OutboxTest, FirstFrameGoesEvenWhenLargerThanTheWindow) {
  Outbox outbox(kBudget, kNoEntryLimit);
  EnqueueSized(outbox, 1, 3 * kMiB);
  // The window limits only what is added to frames already in flight. If it held for the first one
  // too, a frame larger than the window could never go out.
  const SharedBytes frame = TakeNow(outbox, kWindow);
  EXPECT_EQ(frame.size(), static_cast<std::size_t>(3 * kMiB));
  EXPECT_EQ(outbox.InflightBytes(), 3 * kMiB);
  EXPECT_EQ(outbox.Count(), 1u);  // held until acknowledged
}

TEST_F(OutboxTest, WindowHoldsBackEveryLaterFrame) {
  Outbox outbox(kBudget, kNoEntryLimit);
  // In bytes, after integer division: 1572864, 419430 and 209715. The first two leave 104858 of
  // the 2097152 in the window, too little for id 3 but plenty for the 17 bytes of id 4.
  const std::int64_t in_flight = 3 * kMiB / 2;
  const std::int64_t fits = 4 * kMiB / 10;
  const std::int64_t next = 2 * kMiB / 10;
  EnqueueSized(outbox, 1, in_flight);
  EnqueueSized(outbox, 2, fits);
  EnqueueSized(outbox, 3, next);
  EnqueueSized(outbox, 4, 17);  // smaller, but behind id 3
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(1));
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(2));
  EXPECT_EQ(outbox.InflightBytes(), in_flight + fits);

  // 1.9 MiB in flight: id 3 does not fit, and id 4, which would, is not considered behind it.
  Task<SharedBytes> waiting = StartWaitingTake(outbox, kWindow);
  const std::uint64_t waits = outbox.WaitCount();
  const std::array<OutboxId, 1> unknown = {IdOf(99)};
  // An unknown id frees nothing but still wakes the taker, which finds id 3 too large as before
  // and parks again: one more wait.
  outbox.Ack(unknown);
  Drain();
  EXPECT_EQ(outbox.WaitCount(), waits + 1);
  EXPECT_FALSE(waiting.IsDone());

  const std::array<OutboxId, 1> ack_first = {IdOf(1)};
  // Leaves 419430 bytes in flight, so id 3 fits now and goes ahead of id 4.
  outbox.Ack(ack_first);
  EXPECT_EQ(IdInFrame(waiting.Get()), IdOf(3));
  EXPECT_EQ(outbox.InflightBytes(), fits + next);
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(4));
  EXPECT_EQ(outbox.InflightBytes(), fits + next + 17);
}

TEST_F(OutboxTest, AcknowledgingAnInFlightFrameWakesTheTake) {
  Outbox outbox(kBudget, kNoEntryLimit);
  // Fills the window to the last byte, so even the 100 bytes of id 2 have to wait.
  EnqueueSized(outbox, 1, kWindow);
  EnqueueSized(outbox, 2, 100);
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(1));
  Task<SharedBytes> waiting = StartWaitingTake(outbox, kWindow);
  const std::array<OutboxId, 1> ack = {IdOf(1)};
  outbox.Ack(ack);
  EXPECT_EQ(IdInFrame(waiting.Get()), IdOf(2));
  EXPECT_EQ(outbox.InflightBytes(), 100);
  EXPECT_EQ(outbox.TotalBytes(), 100);
  EXPECT_FALSE(outbox.Contains(IdOf(1)));
}

TEST_F(OutboxTest, DroppingAnInFlightFrameLowersTheBytesInFlight) {
  Outbox outbox(1000, kNoEntryLimit);
  EnqueueSized(outbox, 1, 600);
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(1));
  EXPECT_EQ(outbox.InflightBytes(), 600);
  EnqueueSized(outbox, 2, 500);  // 1100 > 1000: the in-flight frame goes
  EXPECT_EQ(outbox.InflightBytes(), 0);
  EXPECT_EQ(outbox.TotalBytes(), 500);
  EXPECT_EQ(outbox.DroppedTotal(), 1);
  const std::array<OutboxId, 1> late = {IdOf(1)};
  // An acknowledgement can come after its frame was dropped. It must find nothing to remove, or
  // the 600 bytes would be taken off the counters twice.
  outbox.Ack(late);
  EXPECT_EQ(outbox.Count(), 1u);
  EXPECT_EQ(outbox.TotalBytes(), 500);
  EXPECT_EQ(outbox.InflightBytes(), 0);
}

TEST_F(OutboxTest, AcknowledgingUnknownIdsWakesTheTakersWhoWaitAgain) {
  Outbox outbox(kBudget, kNoEntryLimit);
  Task<SharedBytes> first = StartWaitingTake(outbox, kWindow);
  Task<SharedBytes> second = StartWaitingTake(outbox, kWindow);
  const std::uint64_t waits = outbox.WaitCount();
  const std::array<OutboxId, 2> unknown = {IdOf(7), IdOf(8)};
  outbox.Ack(unknown);
  Drain();
  // Both takers woke, found nothing and parked again, one wait each. The Ack without any ids below
  // wakes them just the same, hence the 4.
  EXPECT_EQ(outbox.WaitCount(), waits + 2);
  outbox.Ack(std::span<const OutboxId>());
  Drain();
  EXPECT_EQ(outbox.WaitCount(), waits + 4);
  EXPECT_FALSE(first.IsDone());
  EXPECT_FALSE(second.IsDone());

  // Each frame goes to exactly one of them.
  EnqueueSized(outbox, 1, 100);
  EnqueueSized(outbox, 2, 100);
  // Which taker gets which frame is not fixed, so the ids are compared as a set. The same id
  // handed out twice would leave one element and fail.
  const std::set<OutboxId> got = {IdInFrame(first.Get()), IdInFrame(second.Get())};
  EXPECT_EQ(got, (std::set<OutboxId>{IdOf(1), IdOf(2)}));
}

TEST_F(OutboxTest, CancellingAWaitingTakeLeavesTheOutboxUnchanged) {
  Outbox outbox(kBudget, kNoEntryLimit);
  EnqueueSized(outbox, 1, kWindow);
  EnqueueSized(outbox, 2, 100);
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(1));
  CancelSource cancel;
  Task<SharedBytes> waiting = StartWaitingTake(outbox, kWindow, cancel.Token());
  cancel.Cancel();
  // A cancelled wait ends with an exception, not with an empty frame. The counts below show that
  // it took nothing with it.
  EXPECT_THROW(waiting.Get(), core::OperationCanceled);
  EXPECT_EQ(outbox.Count(), 2u);
  EXPECT_EQ(outbox.TotalBytes(), kWindow + 100);
  EXPECT_EQ(outbox.InflightBytes(), kWindow);
  // Id 2 was not handed out: it goes once there is room.
  const std::array<OutboxId, 1> ack = {IdOf(1)};
  outbox.Ack(ack);
  EXPECT_EQ(IdInFrame(TakeNow(outbox, kWindow)), IdOf(2));
}

TEST_F(OutboxTest, TakenBytesOutliveTheirEntry) {
  Outbox outbox(1000, kNoEntryLimit);
  outbox.Enqueue(17, IdOf(1), std::vector<std::uint8_t>(100, 0x5A));
  const SharedBytes frame = TakeNow(outbox, kWindow);
  const std::array<OutboxId, 1> ack = {IdOf(1)};
  outbox.Ack(ack);
  // The Ack removed the entry, and this frame now uses the whole budget. The bytes taken earlier
  // must still read as before: 17 + 100 = 117, with the last one at index 116.
  EnqueueSized(outbox, 2, 1000);
  ASSERT_EQ(frame.size(), 117u);
  EXPECT_EQ(frame.data()[0], 17);
  EXPECT_EQ(frame.data()[116], 0x5A);
}

// Producers, acknowledgers and several takers at once: every frame is handed out exactly once and
// the counters settle at zero.
TEST(OutboxConcurrencyTest, EnqueueAckAndTakeOnManyThreads) {
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kPerProducer = 300;
  constexpr std::uint32_t kTotal = kProducers * kPerProducer;
  // Room for 12 to 17 of the frames below, which are 117 to 166 bytes long, so the takers can get
  // ahead only as far as the acknowledgements let them.
  constexpr std::int64_t kSmallWindow = 2000;
  IoPool pool(4);
  pool.Run();
  // Far more than the 1200 frames need, so none is dropped and each one must reach a taker.
  Outbox outbox(1 << 30, kNoEntryLimit);

  // Guards to_ack and taken while the takers and the acknowledging thread are running.
  std::mutex taken_mutex;
  std::vector<OutboxId> to_ack;
  // A multiset keeps repeated ids, so a frame handed out twice would show up as a count of 2.
  std::multiset<OutboxId> taken;
  std::atomic<std::uint32_t> taken_count{0};
  CancelSource stop;

  // The loop has no exit of its own: it ends when the cancelled take throws. The lock is taken
  // after the co_await and released before the next one, so it is never held while the coroutine
  // is suspended.
  auto taker = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      SharedBytes frame = co_await outbox.TakeNextAsync(kSmallWindow, stop.Token());
      std::lock_guard lock(taken_mutex);
      taken.insert(IdInFrame(frame));
      to_ack.push_back(IdInFrame(frame));
      taken_count.fetch_add(1);
    }
  };
  std::vector<Task<void>> takers;
  for (int i = 0; i < 3; ++i) takers.push_back(Spawn(pool.GetExecutor(), taker()));

  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&outbox, p] {
      for (std::uint32_t i = 0; i < kPerProducer; ++i) {
        // Producer 1 starts at 301. The four ranges join up to 1 to 1200 without overlap, so no
        // Enqueue is discarded as a duplicate.
        const std::uint32_t n = p * kPerProducer + i + 1;
        outbox.Enqueue(17, IdOf(n), std::vector<std::uint8_t>(100 + (n % 50), 0));
      }
    });
  }
  std::thread acker([&] {
    for (;;) {
      std::vector<OutboxId> batch;
      bool all_taken = false;
      {
        // The ids and the count are read under the same lock under which the takers change both. A
        // full count with an empty batch therefore means that no more ids will come.
        std::lock_guard lock(taken_mutex);
        batch.swap(to_ack);
        all_taken = taken_count.load() == kTotal;
      }
      if (batch.empty() && all_taken) break;
      // Called without the lock, so the takers can go on recording frames meanwhile.
      outbox.Ack(batch);
      if (batch.empty()) std::this_thread::yield();
    }
  });
  for (std::thread& t : producers) t.join();
  acker.join();
  // Must come after both joins. The acknowledging thread ends only once all 1200 frames were
  // taken; stopping the takers sooner could leave it looping forever.
  stop.Cancel();
  // Get also waits for the taker to end, so taken can be read below without the lock.
  for (Task<void>& t : takers) EXPECT_THROW(t.Get(), core::OperationCanceled);

  EXPECT_EQ(taken.size(), kTotal);
  for (std::uint32_t n = 1; n <= kTotal; ++n) EXPECT_EQ(taken.count(IdOf(n)), 1u) << n;
  EXPECT_EQ(outbox.Count(), 0u);
  EXPECT_EQ(outbox.TotalBytes(), 0);
  EXPECT_EQ(outbox.InflightBytes(), 0);
  EXPECT_EQ(outbox.DroppedTotal(), 0);
}

}  // namespace
}  // namespace corvan::link
