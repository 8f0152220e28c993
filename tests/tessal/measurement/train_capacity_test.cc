/*
 * Checks the arithmetic that sizes row storage for a packet train on the receiving and the sending
 * side. Two tables run inputs through TrainReceiverCapacity and TrainSenderRows, and a last test
 * pins TrainPacketRate, the packets per second that the expected row counts build on. The tests
 * share only constants, so their order does not matter.
 */
#include "tessal/measurement/train_capacity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessal::measurement {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

struct ReceiverCase {
  const char* name;
  double mbps;
  std::int64_t size;
  std::int64_t duration_s;
  std::int64_t max_total_pps;
  std::int64_t capacity;
};

TEST(TrainCapacityTest, ReceiverCapacityTable) {
  // By rate, 10 Mbit/s in 1250-byte packets is 1000 a second, 10,000 in ten seconds, and a quarter
  // on top gives 12,500. The limit allows one and a half times itself per second: 20,000 gives
  // 30,000 * 120 = 3,600,000. Smaller results are raised to 1024.
  const ReceiverCase cases[] = {
      {"defaults", 10.0, 1250, 10, 20000, 12500},
      {"below the floor is raised", 1.0, 1400, 1, 20000, 1024},
      {"bounded by the limit", 1000.0, 200, 120, 20000, 3'600'000},
      {"limit truncates its half", 1000.0, 200, 1, 1001, 1501},
      {"duration below one second counts as one", 10.0, 1250, 0, 20000, 1250},
      {"negative duration counts as one", 10.0, 1250, -5, 20000, 1250},
      {"size below one counts as one", 0.001, 0, 1, 20000, 1024},
      {"zero limit", 10.0, 1250, 10, 0, 1024},
      {"negative limit", 10.0, 1250, 10, -1, 1024},
      {"most negative limit", 10.0, 1250, 120, kI64Min, 1024},
      {"huge limit does not overflow", 1000.0, 200, 120, kI64Max, 93'750'000},
      {"limit times three overflows", 1000.0, 200, 120, kI64Max / 200, 93'750'000},
      {"rate above the row range is clamped", 1e12, 1, 120, kI64Max, kI32Max},
      {"infinite rate is clamped", INFINITY, 1250, 10, kI64Max, kI32Max},
      {"not a number gives the floor", NAN, 1250, 10, 20000, 1024},
      {"negative rate gives the floor", -10.0, 1250, 10, 20000, 1024},
  };
  for (const ReceiverCase& c : cases) {
    EXPECT_EQ(TrainReceiverCapacity(c.mbps, c.size, c.duration_s, c.max_total_pps), c.capacity)
        << c.name;
  }
}

// Unlike the receiver's capacity, a duration of zero is not counted as one second: the last row
// expects 1024, not 1250. The ceiling is 4,000,000 rows, where the third row's rate alone would
// give 93,750,000.
TEST(TrainCapacityTest, SenderRowsTable) {
  struct Case {
    double mbps;
    std::int64_t size;
    std::int64_t duration_s;
    std::int32_t rows;
  } const cases[] = {
      {10.0, 1250, 10, 12500},         {1.0, 1400, 1, 1024},  {1000.0, 200, 120, 4'000'000},
      {100.0, 1250, 10, 125'000},      {0.1, 200, 120, 9375}, {NAN, 1250, 10, 1024},
      {INFINITY, 1250, 10, 4'000'000}, {10.0, 1250, 0, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrainSenderRows(c.mbps, c.size, c.duration_s), c.rows)
        << c.mbps << " Mbit/s, " << c.size << " bytes, " << c.duration_s << " s";
  }
}

TEST(TrainCapacityTest, PacketRate) {
  EXPECT_DOUBLE_EQ(TrainPacketRate(10.0, 1250), 1000.0);
  EXPECT_DOUBLE_EQ(TrainPacketRate(1000.0, 1250), 100'000.0);
  // A size of zero counts as one byte: 1,000,000 / 8 = 125,000.
  EXPECT_DOUBLE_EQ(TrainPacketRate(1.0, 0), 125'000.0);
}

}  // namespace
}  // namespace tessal::measurement
