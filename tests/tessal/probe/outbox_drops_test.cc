#include "tessal/probe/outbox_drops.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessal::probe {
namespace {

using namespace std::chrono_literals;
using Line = OutboxDrops::Line;

TEST(OutboxDropsTest, OneLineAMinuteWithWhatWasDroppedSinceTheLast) {
  struct Step {
    std::string what;
    std::chrono::seconds at;  // since the start
    std::int64_t chunks = 0;  // dropped just before, with `bytes`
    std::int64_t bytes = 0;
    std::optional<Line> due;
  };
  const std::vector<Step> steps = {
      {"nothing dropped yet", 0s, 0, 0, std::nullopt},
      {"the first drop is said at once", 1s, 2, 4'000, Line{2, 4'000}},
      {"within the minute: counted, not said", 30s, 1, 1'000, std::nullopt},
      {"still within it", 60s, 3, 3'000, std::nullopt},
      {"a minute after the last line", 61s, 0, 0, Line{4, 4'000}},
      {"nothing since: no line", 200s, 0, 0, std::nullopt},
      {"a drop long after: said at once", 201s, 1, 10, Line{1, 10}},
  };
  OutboxDrops drops;
  const corvan::core::MonoTime start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.chunks > 0) drops.Add(step.chunks, step.bytes);
    EXPECT_EQ(drops.Due(start + step.at), step.due);
  }
  EXPECT_EQ(drops.Rest(), std::nullopt);
}

TEST(OutboxDropsTest, TheRestIsSaidWhateverTheLastLine) {
  OutboxDrops drops;
  const corvan::core::MonoTime start{};
  drops.Add(1, 100);
  EXPECT_EQ(drops.Due(start), (Line{1, 100}));
  drops.Add(5, 500);
  drops.Add(1, 1);
  EXPECT_EQ(drops.Due(start + 1s), std::nullopt);
  EXPECT_EQ(drops.Rest(), (Line{6, 501}));
  EXPECT_EQ(drops.Rest(), std::nullopt);
}

}  // namespace
}  // namespace tessal::probe
