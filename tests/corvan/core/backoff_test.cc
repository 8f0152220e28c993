#include "corvan/core/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace corvan::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Ticks = Backoff::Ticks;

// Ticks for a number of milliseconds given with a fraction (999.5 ms = 9'995'000 ticks).
constexpr Ticks Ms(double ms) { return Ticks(static_cast<std::int64_t>(ms * 10'000.0)); }

struct NominalCase {
  const char* name;
  Ticks initial;
  Ticks max;
  std::vector<double> nominal_ms;  // of the first calls; the last repeats from then on
};

class BackoffNominalTest : public testing::TestWithParam<NominalCase> {};

// With the extreme draws the delays are exactly half of and 0.9995 of the nominal delay.
TEST_P(BackoffNominalTest, DelaysSpanHalfToNearlyTheWholeNominalDelay) {
  const NominalCase& c = GetParam();
  Backoff low(c.initial, c.max, [] { return 0; });
  Backoff high(c.initial, c.max, [] { return 999; });
  for (std::size_t call = 0; call < c.nominal_ms.size() + 20; ++call) {
    const double nominal = c.nominal_ms[std::min(call, c.nominal_ms.size() - 1)];
    EXPECT_EQ(low.Next(), Ms((0.5 + 0 / 2000.0) * nominal)) << "call " << call;
    EXPECT_EQ(high.Next(), Ms((0.5 + 999 / 2000.0) * nominal)) << "call " << call;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffNominalTest,
    testing::Values(
        NominalCase{"defaults", seconds(1), seconds(20), {1000, 2000, 4000, 8000, 16000, 20000}},
        NominalCase{"reconnect", seconds(1), seconds(30), {1000, 2000, 4000, 8000, 16000, 30000}},
        NominalCase{"initial_above_max", seconds(5), seconds(2), {2000}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BackoffTest, TinyDelaysTruncateToWholeTicks) {
  // 3 ticks nominal: 1.5 ticks at half, 2.9985 at the top; both drop their fraction.
  Backoff low(Ticks(3), seconds(1), [] { return 0; });
  EXPECT_EQ(low.Next(), Ticks(1));
  Backoff high(Ticks(3), seconds(1), [] { return 999; });
  EXPECT_EQ(high.Next(), Ticks(2));
}

TEST(BackoffTest, SecureDefaultsStayInsideTheBoundsAndResetStartsOver) {
  Backoff backoff;
  const Ticks first = backoff.Next();
  EXPECT_GE(first, milliseconds(500));
  EXPECT_LE(first, Ms(999.5));
  for (int i = 0; i < 4; ++i) backoff.Next();
  for (int i = 0; i < 30; ++i) {
    const Ticks later = backoff.Next();
    EXPECT_GE(later, seconds(10));
    EXPECT_LE(later, Ms(19990));
  }
  EXPECT_EQ(backoff.Attempt(), 35);
  backoff.Reset();
  EXPECT_EQ(backoff.Attempt(), 0);
  const Ticks again = backoff.Next();
  EXPECT_GE(again, milliseconds(500));
  EXPECT_LE(again, Ms(999.5));
}

TEST(BackoffTest, SecureDrawCoversItsRangeOnly) {
  std::vector<int> seen(1000, 0);
  for (int i = 0; i < 50000; ++i) {
    const int r = Backoff::SecureDraw();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 999);
    ++seen[static_cast<std::size_t>(r)];
  }
  // 50 draws per value on average: odds that some value is never drawn are below 1e-18.
  for (int count : seen) EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace corvan::core
