#include "tessal/measurement/pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
using corvan::core::MonoTime;

const MonoTime kStart = MonoTime() + 1h;

TEST(DeadlineQueueTest, TakesWhatIsDueInDeadlineOrderAndTiesInTheOrderAdded) {
  DeadlineQueue queue;
  queue.Add(1, kStart + 300us);
  queue.Add(2, kStart + 100us);
  queue.Add(3, kStart + 200us);
  queue.Add(4, kStart + 100us);
  queue.Add(5, kStart + 5ms);
  EXPECT_EQ(queue.Earliest(), kStart + 100us);

  std::vector<DeadlineQueue::Id> due;
  queue.TakeDue(kStart + 99us, due);
  EXPECT_TRUE(due.empty());
  queue.TakeDue(kStart + 300us, due);
  EXPECT_EQ(due, (std::vector<DeadlineQueue::Id>{2, 4, 3, 1}));
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Earliest(), kStart + 5ms);

  // A sender added back after its send waits for its next deadline like any other.
  queue.Add(2, kStart + 5ms);
  queue.TakeDue(kStart + 1h, due);
  EXPECT_EQ(due, (std::vector<DeadlineQueue::Id>{5, 2}));
  EXPECT_TRUE(queue.Empty());
}

TEST(DeadlineQueueTest, RemovingASenderLeavesTheOthersInOrder) {
  DeadlineQueue queue;
  for (DeadlineQueue::Id id = 1; id <= 6; ++id) queue.Add(id, kStart + id * 10us);
  EXPECT_TRUE(queue.Remove(1));
  EXPECT_TRUE(queue.Remove(4));
  EXPECT_FALSE(queue.Remove(4));
  EXPECT_FALSE(queue.Remove(99));
  EXPECT_EQ(queue.Earliest(), kStart + 20us);
  std::vector<DeadlineQueue::Id> due;
  queue.TakeDue(kStart + 1s, due);
  EXPECT_EQ(due, (std::vector<DeadlineQueue::Id>{2, 3, 5, 6}));
}

TEST(SpinBudgetTest, GrantsItsShareOfTimeAndABurstNeverMore) {
  SpinBudget budget(0.05, 2ms);
  // A full bucket to start with.
  EXPECT_EQ(budget.Available(kStart), 2ms);
  budget.Spend(2ms);
  EXPECT_EQ(budget.Available(kStart), 0ns);
  // It fills at 5 % of the time that passes: 1 ms of spin for 20 ms.
  EXPECT_EQ(budget.Available(kStart + 20ms), 1ms);
  // ... and never beyond the burst, however long the thread was idle.
  EXPECT_EQ(budget.Available(kStart + 1h), 2ms);
  // The last step of a spin may overdraw it; the debt is paid before anything more is granted.
  budget.Spend(3ms);
  EXPECT_EQ(budget.Available(kStart + 1h), 0ns);
  EXPECT_EQ(budget.Available(kStart + 1h + 20ms), 0ns);
  EXPECT_EQ(budget.Available(kStart + 1h + 40ms), 1ms);
  EXPECT_EQ(budget.Spent(), 5ms);
}

TEST(SpinBudgetTest, AnySpinThatOnlyTakesWhatIsGrantedStaysWithinItsBound) {
  // The loop's way: ask, spin at most the grant (here the whole wait when granted, else none).
  struct Case {
    std::string name;
    std::chrono::nanoseconds period;  // between deadlines of all senders together
    std::chrono::nanoseconds wait;    // spin each deadline would want
  };
  for (const Case& c :
       {Case{"1 sender at 200 Hz", 5ms, 150us}, Case{"48 senders at 200 Hz", 104us, 60us},
        Case{"a spin longer than the burst", 10ms, 5ms}}) {
    SpinBudget budget(0.05, 2ms);
    const std::chrono::nanoseconds span = 10s;
    for (MonoTime t = kStart; t < kStart + span; t += c.period) {
      if (budget.Available(t) >= c.wait) budget.Spend(c.wait);
    }
    EXPECT_LE(budget.Spent(), span / 20 + 2ms) << c.name;
  }
}

TEST(GroupBySocketTest, GroupsBySocketInTheOrderOfTheirFirstDatagram) {
  struct Case {
    std::string name;
    std::vector<corvan::core::SocketHandle> sockets;
    std::vector<std::size_t> order;
    std::vector<std::size_t> starts;
  };
  const std::vector<Case> cases = {
      {"nothing due", {}, {}, {}},
      {"one socket", {7, 7, 7}, {0, 1, 2}, {0}},
      {"interleaved", {7, 9, 7, 5, 9}, {0, 2, 1, 4, 3}, {0, 2, 4}},
      {"all apart", {3, 2, 1}, {0, 1, 2}, {0, 1, 2}},
  };
  std::vector<std::size_t> order;
  std::vector<std::size_t> starts;
  for (const Case& c : cases) {
    GroupBySocket(c.sockets, order, starts);
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
  }
}

}  // namespace
}  // namespace tessal::measurement
