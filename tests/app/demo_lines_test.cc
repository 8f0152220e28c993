// The demo's line per chunk: the figures of each kind, worked out from chunks whose rows are
// known, with rows missing where the network lost them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "demo.h"

namespace tessal::test_agent {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Values = std::vector<std::optional<std::int64_t>>;

// Feeds hand-made chunks to DescribeChunk and compares the text it returns, with no probe, agent
// or network involved. ChunkOf turns named columns into a decoded chunk with a single stream, in
// which an empty optional stands for a value that was never measured. The table test then checks
// the kind at the start of the line, the test and phase in the middle and the figures at the end.
struct ColumnValues {
  std::string name;
  Values values;
};

Chunk ChunkOf(const std::string& kind, const std::string& stream,
              const std::vector<ColumnValues>& columns) {
  Chunk chunk;
  chunk.decoded.header = boost::json::object{{"kind", kind}, {"test_id", "t-1"}, {"phase", 2}};
  protocol::testing::DecodedStream rows;
  rows.name = stream;
  for (const ColumnValues& column : columns) {
    protocol::testing::DecodedColumn decoded;
    decoded.name = column.name;
    decoded.values = column.values;
    // Set anew for each column, so the last one decides the row count; the columns of a chunk must
    // be equally long.
    rows.count = static_cast<std::int32_t>(column.values.size());
    rows.columns.push_back(std::move(decoded));
  }
  chunk.decoded.streams.push_back(std::move(rows));
  return chunk;
}

TEST(DemoLinesTest, FiguresOfEachKind) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* name;
    Chunk chunk;
    // The agent's send times in microseconds, used by the train case. There the delays are
    // 900500-500, 900700-700 and 901100-800, that is 900000, 900000 and 900300. The clocks' offset
    // cancels in the spread, leaving 300 us or 0.300 ms.
    Values send_times;
    std::string figures;
  };
  // In the first echo case the round trips are 100, 400, 300 and 200 us; sorted, the second is the
  // median (0.200 ms) and the fourth serves as p95 and p99. In the bulk case stream 1 starts at
  // 1000 bytes, so it moved 6250000 bytes in one second: 50 Mbit/s. The median of two connect
  // times, 1000 and 3000, is the lower one.
  const std::vector<Case> cases = {
      {"echo: quantiles of the answered rows, the lost row in the loss",
       ChunkOf("udp_echo", "msg",
               {{"t1", {1000, 2000, 3000, 4000, 5000}}, {"t4", {1100, 2400, none, 4300, 5200}}}),
       {},
       "5 rows  rtt min/median/p95/p99 0.100/0.200/0.400/0.400 ms  loss 20.0% (1 of 5)"},
      {"echo with no answer at all",
       ChunkOf("tcp_echo", "msg", {{"t1", {1000, 2000}}, {"t4", {none, none}}}),
       {},
       "2 rows  loss 100.0% (2 of 2)"},
      {"train: the spread of the delays, whatever the clocks' offset",
       ChunkOf("udp_train", "pkt",
               {{"seq", {0, 1, 2, 3}}, {"t_recv", {900500, none, 900700, 901100}}}),
       {500, 600, 700, 800},
       "3 of 4 packets  loss 25.0% (1 of 4)  one-way delay spread p1-p99 0.300 ms, min-max 0.300 "
       "ms"},
      {"train without the agent's send times",
       ChunkOf("udp_train", "pkt", {{"seq", {0, 1}}, {"t_recv", {10, 20}}}),
       {},
       "2 of 2 packets  loss 0.0% (0 of 2)  one-way delay spread unknown"},
      {"bulk: each stream's rate between its first and its last sample, and the sum",
       ChunkOf("tcp_bulk", "bytes",
               {{"ts", {0, 0, 1000000, 1000000}},
                {"conn", {0, 1, 0, 1}},
                {"bytes", {0, 1000, 12500000, 6251000}}}),
       {},
       "2 streams  100.0 + 50.0 = 150.0 Mbit/s"},
      {"connect: medians of the times there are",
       ChunkOf("connect", "conn",
               {{"outcome", {0, 0, 3}},
                {"tcp_us", {1000, 3000, none}},
                {"tls_us", {5000, none, none}}}),
       {},
       "3 attempts, 2 ok  tcp 1.000 ms  tls 5.000 ms (median)"},
      {"hold: the longest life, the drops and how it ended",
       ChunkOf("hold", "hold",
               {{"event", {0, 1, 2, 0, 3}}, {"lifetime_ms", {0, 1500, 2500, 0, 800}}}),
       {},
       "link lived 2.5 s, 1 drop, stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = DescribeChunk(c.chunk, c.send_times);
    EXPECT_THAT(line, StartsWith(c.chunk.Kind()));
    EXPECT_THAT(line, HasSubstr(" test=t-1/2 "));
    // The leading space keeps "5 rows" from matching the end of "15 rows", and matching at the end
    // rules out a trailing problem field.
    EXPECT_THAT(line, EndsWith(" " + c.figures));
  }
}

TEST(DemoLinesTest, AChunkThatFailedItsChecksSaysWhy) {
  Chunk chunk = ChunkOf("hold", "hold", {{"event", {0}}, {"lifetime_ms", {0}}});
  // The rows themselves are sound, so the text at the end of the line can come from this field
  // alone.
  chunk.problem = "bad CRC";
  EXPECT_THAT(DescribeChunk(chunk), EndsWith("  problem=\"bad CRC\""));
}

}  // namespace
}  // namespace tessal::test_agent
