#include "tessal/measurement/tcp_bulk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "corvan/core/runtime.h"
#include "corvan/core/tcp_info.h"
#include "tcp_test_env.h"
#include "tessal/measurement/agent_side/tcp_bulk_listener.h"
#include "tessal/measurement/tcp_bulk_io.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace core = corvan::core;
using testing::MakeSpec;
using testing::WaitUntil;

constexpr std::uint32_t kStream = 31;

class TcpBulkTest : public testing::TcpKindsTest {
 protected:
  std::shared_ptr<TcpBulkDialer> MakeDialer(BlockEnv env, const std::string& params,
                                            std::uint16_t port) {
    return std::make_shared<TcpBulkDialer>(std::move(env),
                                           MakeSpec("tcp_bulk", params, kStream, port));
  }
};

// Counts every byte the probe sends, as the agent's receiver.
struct ByteCounter {
  std::atomic<std::int64_t> bytes{0};
  std::atomic<std::int32_t> ended{0};
  std::atomic<std::int32_t> failed{0};
};

TcpResponder CountingResponder(std::shared_ptr<ByteCounter> counter) {
  return [counter](std::shared_ptr<TcpConnection> connection,
                   core::CancelToken token) -> asio::awaitable<void> {
    auto count = [counter](std::size_t n) {
      counter->bytes.fetch_add(static_cast<std::int64_t>(n));
    };
    try {
      co_await BulkIo::ReceiveAsync(connection->Channel(), count, token);
    } catch (...) {
      counter->failed.fetch_add(1);
    }
    counter->ended.fetch_add(1);
  };
}

TEST_F(TcpBulkTest, UnpacedTransfersCountTheBytesTheOtherSideSawAndSampleThemOnTheGrid) {
#if defined(_WIN32)
  GTEST_SKIP()
      << "under wine an unpaced transfer does not meet the grid in time; not yet understood";
#endif
  struct Case {
    const char* address;
    const char* direction;
    bool tls;
  };
  const Case cases[] = {{"127.0.0.1", "fwd", false},
                        {"::1", "fwd", true},
                        {"127.0.0.1", "rev", true},
                        {"::1", "rev", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.direction + (c.tls ? " tls" : " plain"));
    auto& agent = StartAgent(c.address);
    const std::string params = std::string(R"({"streams":2,"duration_s":1,"sample_ms":100,)") +
                               R"("direction":")" + c.direction + R"(","tls":)" +
                               (c.tls ? "true" : "false") + "}";
    auto counter = std::make_shared<ByteCounter>();
    BlockEnv agent_env = AgentEnv();
    agent_env.max_test_mbps = 0;
    std::shared_ptr<RunningBlock> listening;
    std::shared_ptr<TcpBulkListener> listener;
    TcpResponders::Registration registration;
    const bool fwd = std::string(c.direction) == "fwd";
    if (fwd) {
      registration = agent.Responders()->Register(kStream, CountingResponder(counter));
    } else {
      listener =
          std::make_shared<TcpBulkListener>(agent_env, MakeSpec("tcp_bulk", params, kStream, 0));
      listening = Start(listener);
      ASSERT_TRUE(WaitUntil([&] { return agent.Responders()->Find(kStream).has_value(); }));
    }
    BlockEnv env = ProbeEnv(c.address);
    env.max_test_mbps = 0;
    auto dialer = MakeDialer(env, params, agent.Port());
    auto running = Start(dialer);
    ASSERT_TRUE(WaitUntil([&] { return agent.Seen().served.load() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return dialer->ByteCount(0) > 0 && dialer->ByteCount(1) > 0; }));
    // Time moves on only once the probe's sampler and recorder (and, on "rev", the agent's
    // recorder) wait for the next point of the grid: a recorder shares its strand with an unpaced
    // transfer and may take its turn late.
    const std::size_t recorders = corvan::core::HasTcpInfo() ? 1 : 0;
    const std::size_t on_the_grid = fwd ? 1 + recorders : 1 + 2 * recorders;
    for (std::int64_t sample = 1; sample <= 9; ++sample) {
      time_.WaitForDueBetween(100ms, 100ms, on_the_grid);
      time_.Advance(100ms);
      ASSERT_TRUE(WaitUntil([&] { return dialer->Bytes().Rows().Count() >= 2 * sample; }));
    }
    time_.WaitForDueBetween(100ms, 100ms, on_the_grid);
    time_.Advance(100ms);
    ASSERT_TRUE(WaitUntil([&] { return running->RunTask().IsDone(); }));
    EXPECT_FALSE(StopBlock(running));
    // A sample per stream on the grid (the tenth falls together with the end of the duration,
    // which may cancel it first) and the final one.
    const std::int64_t rows = dialer->Bytes().Rows().Count();
    EXPECT_TRUE(rows == 20 || rows == 22) << rows;
    EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
    const auto fragment = sink_->Fragments().back();
    const auto conns = fragment.Column("bytes", "conn");
    const auto bytes = fragment.Column("bytes", "bytes");
    ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), rows);
    std::int64_t last[2] = {0, 0};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      EXPECT_EQ(conns[i], static_cast<std::int64_t>(i % 2));
      EXPECT_GE(bytes[i], last[i % 2]) << "a stream's count went down";
      last[i % 2] = bytes[i];
    }
    EXPECT_EQ(last[0], dialer->ByteCount(0));
    EXPECT_EQ(last[1], dialer->ByteCount(1));
    EXPECT_EQ(fragment.Column("tcp_info", "srtt_us").empty(), recorders == 0)
        << "recorded " << dialer->TcpInfo().Rows().Count() << " pending " << time_.PendingCount();
    const std::int64_t total = last[0] + last[1];
    if (fwd) {
      // Every byte the probe counted reached the agent before the links closed; a write cut
      // short by the end may have reached it too.
      ASSERT_TRUE(WaitUntil([&] { return counter->ended.load() == 2; }));
      EXPECT_EQ(counter->failed.load(), 0);
      EXPECT_GE(counter->bytes.load(), total);
      EXPECT_LE(counter->bytes.load(), total + 2 * static_cast<std::int64_t>(BulkIo::kSendBuffer));
    } else {
      EXPECT_GT(total, 0);
      EXPECT_FALSE(StopBlock(listening));
      // Once its connections are gone every send of the agent has ended and been counted; the
      // probe may also have read part of the last write of each stream, cut short by the end.
      agent.Stop();
      EXPECT_LE(total, (agent_env.counters->packets_out.load() + 2) *
                           static_cast<std::int64_t>(BulkIo::kSendBuffer));
      EXPECT_EQ(listener->TcpInfo().Rows().Count() > 0, recorders != 0);
    }
    registration.Reset();
    running_.clear();
    agent.Stop();
    sink_ = std::make_shared<tessal::testing::RecordingFragmentSink>();
  }
}

TEST_F(TcpBulkTest, ASendingStreamIsPacedToItsShareOfTheCap) {
  auto& agent = StartAgent();
  auto counter = std::make_shared<ByteCounter>();
  auto registration = agent.Responders()->Register(kStream, CountingResponder(counter));
  BlockEnv env = ProbeEnv();
  env.max_test_mbps = 50;  // two streams of 25 Mbit/s: 3,125,000 bytes a second each
  auto dialer = MakeDialer(
      env, R"({"streams":2,"duration_s":4,"sample_ms":1000,"direction":"fwd","tls":false})",
      agent.Port());
  auto running = Start(dialer);
  const double rate = 3'125'000.0;
  for (int step = 1; step <= 18; ++step) {
    // Both senders asleep ahead of the rate, nothing else due this soon. Counting every armed
    // alarm would not do: the agent's bound on a hello it has yet to read may still be armed.
    ASSERT_TRUE(WaitUntil([&] { return dialer->ByteCount(0) > 0 && dialer->ByteCount(1) > 0; }));
    time_.WaitForDueBetween(1ns, 50ms, 2);
    time_.Advance(50ms);
  }
  time_.WaitForDueBetween(1ns, 50ms, 2);
  const double elapsed = 0.9;
  for (std::int32_t stream = 0; stream < 2; ++stream) {
    const auto sent = static_cast<double>(dialer->ByteCount(stream));
    EXPECT_GT(sent, rate * (elapsed + 0.002)) << stream;
    EXPECT_LE(sent, rate * (elapsed + 0.002) + static_cast<double>(BulkIo::WriteSize(rate)))
        << stream;
  }
  EXPECT_FALSE(StopBlock(running));
}

TEST_F(TcpBulkTest, WhenNoStreamOpensOneZeroRowPerStreamIsRecordedAtOnce) {
  asio::io_context blocking;
  // Bound but not listening, so the port refuses connections and no other socket can take it.
  asio::ip::tcp::acceptor closed(blocking);
  closed.open(asio::ip::tcp::v4());
  closed.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = closed.local_endpoint().port();
  auto dialer = MakeDialer(ProbeEnv(), R"({"streams":3})", port);
  auto running = Start(dialer);
  ASSERT_TRUE(WaitUntil([&] { return running->RunTask().IsDone(); }));
  EXPECT_FALSE(StopBlock(running));
  EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 1);
  const auto fragment = sink_->Fragments().back();
  EXPECT_EQ(fragment.Column("bytes", "conn"), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(fragment.Column("bytes", "bytes"), (std::vector<std::int64_t>{0, 0, 0}));
}

TEST_F(TcpBulkTest, FlushesShipAtMost40000RowsAFragmentAndStatisticsAlone) {
  auto dialer = MakeDialer(ProbeEnv(), R"({"streams":16,"duration_s":120,"sample_ms":20})", 7444);
  EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 0);
  for (int i = 0; i < 2600; ++i) dialer->Sample();
  dialer->TcpInfo().Record(corvan::core::TcpInfoSample{10, 2, 10, 0, 5, 100}, 1);
  EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 2);
  auto fragments = sink_->Fragments();
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0].Column("bytes", "conn").size(), 40000u);
  EXPECT_EQ(fragments[0].Column("tcp_info", "srtt_us"), (std::vector<std::int64_t>{10}));
  EXPECT_EQ(fragments[1].Column("bytes", "conn").size(), 1600u);
  EXPECT_EQ(fragments[1].Stream("tcp_info"), nullptr);
  dialer->TcpInfo().Record(corvan::core::TcpInfoSample{}, 2);
  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
  EXPECT_EQ(sink_->Fragments().back().streams.size(), 1u);
  EXPECT_EQ(sink_->Fragments().back().streams[0].name, "tcp_info");
  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 0);
}

TEST(TcpBulkCapacityTest, EverySampleFitsUntilTheFinalFlush) {
  struct Case {
    std::int64_t streams, duration_s, sample_ms;
    std::int32_t bytes;
  };
  const Case cases[] = {
      {4, 4, 100, 1024},     // the defaults
      {16, 120, 20, 96256},  // the extreme, as the formula gives it
      {16, 120, 30, 64032},  // the formula would lose 400 rows
      {16, 120, 501, 3856},  // the formula would lose 1664 rows
      {16, 120, 1000, 2176},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TcpBulkDialer::BytesCapacity(c.streams, c.duration_s, c.sample_ms), c.bytes)
        << c.streams << " " << c.duration_s << " " << c.sample_ms;
    EXPECT_GE(TcpBulkDialer::BytesCapacity(c.streams, c.duration_s, c.sample_ms),
              c.streams * (c.duration_s * 1000 / c.sample_ms + 1));
  }
  EXPECT_EQ(TcpBulkDialer::TcpInfoCapacity(4, 100), 4096);
  EXPECT_EQ(TcpBulkDialer::TcpInfoCapacity(120, 20), 6002);
}

}  // namespace
}  // namespace tessal::measurement
