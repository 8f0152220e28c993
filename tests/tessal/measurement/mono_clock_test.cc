/*
 * Checks the conversions of the monotonic clock: ticks to microseconds, and a microsecond reading
 * back to UTC milliseconds. A manual time source stands behind the clock, so differences are
 * exact. The last test covers the text form and the equality of FragmentScope.
 */
#include "tessal/measurement/mono_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "support/manual_time_source.h"
#include "tessal/measurement/fragment_sink.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;

std::int64_t UtcMs(const corvan::core::ITimeSource& time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.UtcNow().time_since_epoch())
      .count();
}

TEST(MonoClockTest, TicksToUsDropsTheRemainderBelowOneMicrosecond) {
  // 25,000,001 ticks at 10 MHz are 2,500,000.1 us, and the tenth is cut off.
  EXPECT_EQ(MonoClock::TicksToUs(25'000'001, 10'000'000), 2'500'000);
  EXPECT_EQ(MonoClock::TicksToUs(1'999, 1'000'000'000), 1);
  // The largest counter value converts without overflowing.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Multiplying by 1,000,000 before dividing would overflow here.
  EXPECT_EQ(MonoClock::TicksToUs(kMax, 1'000'000'000), kMax / 1000);
}

TEST(MonoClockTest, NowUsFollowsTheMonotonicTimeOfItsSource) {
  corvan::testing::ManualTimeSource time;
  MonoClock clock(time);
  const std::int64_t start = clock.NowUs();
  time.Advance(1500us + 999ns);
  EXPECT_EQ(clock.NowUs() - start, 1500);
}

TEST(MonoClockTest, ToUtcMsSubtractsTheAgeOfAReading) {
  corvan::testing::ManualTimeSource time;
  MonoClock clock(time);
  time.Advance(10s);
  const std::int64_t now_us = clock.NowUs();
  EXPECT_EQ(clock.ToUtcMs(now_us), UtcMs(time));
  EXPECT_EQ(clock.ToUtcMs(now_us - 1'500'000), UtcMs(time) - 1500);
  // An age of 1999 us counts as 1 ms, since part milliseconds are cut off.
  EXPECT_EQ(clock.ToUtcMs(now_us - 1'999), UtcMs(time) - 1);
  // A reading ahead of the clock has no negative age; it maps to the present.
  EXPECT_EQ(clock.ToUtcMs(now_us + 5'000'000), UtcMs(time));
}

TEST(FragmentScopeTest, TextFormWritesAbsentMembersEmpty) {
  FragmentScope line{protocol::TaskId("t1"), std::nullopt, std::nullopt};
  FragmentScope phase{std::nullopt, protocol::TestId("x"), 2};
  EXPECT_EQ(line.ToString(), "FragmentScope { Task = t1, Test = , Phase =  }");
  EXPECT_EQ(phase.ToString(), "FragmentScope { Task = , Test = x, Phase = 2 }");
  EXPECT_EQ(line, (FragmentScope{protocol::TaskId("t1"), std::nullopt, std::nullopt}));
  EXPECT_NE(line, phase);
}

}  // namespace
}  // namespace tessal::measurement
