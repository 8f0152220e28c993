#include "tessal/measurement/receive_stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessal::measurement {
namespace {

// Realtime runs 1'700'000'000 s ahead of the monotonic clock in these pairs.
constexpr std::int64_t kOffsetNs = 1'700'000'000'000'000'000;

ClockPair PairAt(std::int64_t monotonic_ns, std::int64_t step_ns = 0, std::int64_t width = 100) {
  return {monotonic_ns + kOffsetNs + step_ns, monotonic_ns, width};
}

TEST(ReceiveStampMapTest, MapsAKernelStampOntoTheMonotonicClock) {
  struct Case {
    std::string name;
    ClockPair pair;
    std::int64_t read_us;
    std::optional<std::int64_t> stamp_ns;
    std::int64_t expected_us;
  };
  const std::int64_t read_ns = 5'000'000'000;  // 5 s on the monotonic clock
  const std::int64_t read_us = read_ns / 1000;
  const std::vector<Case> cases = {
      {"stamp 300 us before the read", PairAt(read_ns), read_us, read_ns - 300'000 + kOffsetNs,
       read_us - 300},
      {"sub-microsecond stamps round down", PairAt(read_ns), read_us, read_ns - 300'999 + kOffsetNs,
       read_us - 301},
      {"no control message: the read time", PairAt(read_ns), read_us, std::nullopt, read_us},
      {"a stamp after the read is the read", PairAt(read_ns), read_us, read_ns + 50'000 + kOffsetNs,
       read_us},
      {"a stamp older than a second is not believed", PairAt(read_ns), read_us,
       read_ns - 1'500'000'000 + kOffsetNs, read_us},
      {"a preempted pair is not trusted", PairAt(read_ns, 0, 50'000), read_us,
       read_ns - 300'000 + kOffsetNs, read_us},
      {"no pair at all", ClockPair{0, 0, -1}, read_us, read_ns - 300'000 + kOffsetNs, read_us},
  };
  for (const Case& c : cases) {
    ReceiveStampMap map;
    map.OnRead(c.pair, c.read_us);
    EXPECT_EQ(map.ToMonoUs(c.stamp_ns), c.expected_us) << c.name;
  }
}

TEST(ReceiveStampMapTest, AStepOfTheRealtimeClockFallsBackToTheReadTimeOnce) {
  ReceiveStampMap map;
  const std::int64_t first_ns = 1'000'000'000;
  map.OnRead(PairAt(first_ns), first_ns / 1000);
  EXPECT_TRUE(map.Trusted());

  // 10 ms later the realtime clock has slewed by 4 us: still the same clock.
  const std::int64_t second_ns = first_ns + 10'000'000;
  map.OnRead(PairAt(second_ns, 4'000), second_ns / 1000);
  EXPECT_TRUE(map.Trusted());
  EXPECT_EQ(map.ToMonoUs(second_ns - 100'000 + kOffsetNs + 4'000), second_ns / 1000 - 100);

  // Then it steps back by 2 ms: a stamp taken before the step would map 2 ms late.
  const std::int64_t third_ns = second_ns + 10'000'000;
  map.OnRead(PairAt(third_ns, -2'000'000), third_ns / 1000);
  EXPECT_FALSE(map.Trusted());
  EXPECT_EQ(map.ToMonoUs(third_ns - 100'000 + kOffsetNs + 4'000), third_ns / 1000);

  // The next pair measures against the stepped clock and is trusted again.
  const std::int64_t fourth_ns = third_ns + 10'000'000;
  map.OnRead(PairAt(fourth_ns, -2'000'000), fourth_ns / 1000);
  EXPECT_TRUE(map.Trusted());
  EXPECT_EQ(map.ToMonoUs(fourth_ns - 20'000 + kOffsetNs - 2'000'000), fourth_ns / 1000 - 20);
}

TEST(ReceiveStampMapTest, ReadClockPairReadsBothClocksClosely) {
  const ClockPair pair = ReadClockPair();
  EXPECT_GE(pair.width_ns, 0);
  EXPECT_GT(pair.realtime_ns, 0);
  EXPECT_GT(pair.monotonic_ns, 0);
}

}  // namespace
}  // namespace tessal::measurement
