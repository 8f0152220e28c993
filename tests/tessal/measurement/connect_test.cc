#include "tessal/measurement/connect.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/link/tls_test_util.h"
#include "tcp_test_env.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace core = corvan::core;
using asio::ip::tcp;
using testing::MakeSpec;
using testing::WaitUntil;

class ConnectTest : public testing::TcpKindsTest {
 protected:
  std::shared_ptr<ConnectDialer> MakeDialer(const std::string& params, std::uint16_t port,
                                            const char* address = "127.0.0.1") {
    return std::make_shared<ConnectDialer>(ProbeEnv(address), MakeSpec("connect", params, 3, port));
  }

  // One attempt as read back from the log. The timings are optional so that a missing one stays
  // distinct from a measured zero.
  struct Row {
    std::int64_t attempt = 0;
    std::int64_t ts = 0;
    std::int64_t outcome = 0;
    std::optional<std::int64_t> tcp_us;
    std::optional<std::int64_t> tls_us;
  };

  static Row RowOf(ConnectDialer& dialer, std::int64_t seq) {
    RowStore& rows = dialer.Log().Rows();
    Row row;
    // A missing cell reads as -1, which no test expects, so it cannot be taken for attempt 0 or
    // outcome 0.
    row.attempt = rows.TryGet(seq, rows.ColumnIndex("attempt")).value_or(-1);
    row.ts = rows.TryGet(seq, rows.ColumnIndex("ts")).value_or(-1);
    row.outcome = rows.TryGet(seq, rows.ColumnIndex("outcome")).value_or(-1);
    row.tcp_us = rows.TryGet(seq, rows.ColumnIndex("tcp_us"));
    row.tls_us = rows.TryGet(seq, rows.ColumnIndex("tls_us"));
    return row;
  }

  // Serves synchronous socket calls only, which need no running event loop.
  asio::io_context blocking_;
};

TEST_F(ConnectTest, AttemptsThatOpenRecordTheirTimingsOneIntervalApart) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    for (const bool tls : {true, false}) {
      SCOPED_TRACE(std::string(address) + (tls ? " tls" : " plain"));
      auto& agent = StartAgent(address);
      const std::string params =
          std::string(R"({"per_minute":7,"tls":)") + (tls ? "true" : "false") + "}";
      auto dialer = MakeDialer(params, agent.Port(), address);
      auto running = Start(dialer);
      ASSERT_TRUE(WaitUntil([&] { return dialer->Log().Rows().Count() == 1; }));
      // 60 / 7 s, clear of the agent's 10 s bound on a hello that never comes.
      time_.Advance(time_.WaitForDueBetween(8s, 9s));
      ASSERT_TRUE(WaitUntil([&] { return dialer->Log().Rows().Count() == 2; }));
      EXPECT_FALSE(StopBlock(running));
      for (std::int64_t seq = 0; seq < 2; ++seq) {
        const Row row = RowOf(*dialer, seq);
        EXPECT_EQ(row.attempt, seq);
        EXPECT_EQ(row.outcome, 0);
        EXPECT_TRUE(row.tcp_us.has_value());
        // A plain connection has no handshake to time, so its cell stays empty instead of holding
        // zero.
        EXPECT_EQ(row.tls_us.has_value(), tls);
      }
      // 60 s / 7 is 8.5714285 s once truncated to 100 ns units, or 8'571'428 whole microseconds.
      // The tolerance of 1 covers the half microsecond lost in converting either timestamp.
      EXPECT_NEAR(RowOf(*dialer, 1).ts - RowOf(*dialer, 0).ts, 8'571'428, 1);
      // Both rows go out together, so the result of 1 is not a count of rows. The final flush
      // below then finds nothing left and returns 0.
      EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 1);
      EXPECT_EQ(sink_->Fragments().back().Column("conn", "attempt"),
                (std::vector<std::int64_t>{0, 1}));
      EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 0);
      running_.clear();
      agent.Stop();
    }
  }
}

// What a faulty agent does with an accepted connection.
enum class Fault { Reset, Close, NotTls };

TEST_F(ConnectTest, EachFaultGivesItsOutcomeWithoutTimings) {
#if defined(_WIN32)
  // Seen under wine: the reset is sent, but the client's next read returns end of stream where
  // Windows gives WSAECONNRESET, so the attempt reads as outcome 4.
  GTEST_SKIP() << "under wine a reset during the handshake reads as an end of stream";
#endif
  struct Case {
    const char* name;
    std::optional<Fault> fault;  // none: nothing listens on the port
    bool tls;
    std::int64_t outcome;
  };
  const Case cases[] = {
      {"closed port", std::nullopt, true, 2},
      {"reset during the handshake", Fault::Reset, true, 2},
      {"close during the handshake", Fault::Close, true, 4},
      {"a server that does not speak TLS", Fault::NotTls, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound in every case, so the port stays ours while the dialer tries it; only a faulty agent
    // listens. A socket bound but not listening refuses connections as a closed port does.
    tcp::acceptor server(blocking_);
    server.open(tcp::v4());
    server.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (c.fault) server.listen();
    const std::uint16_t port = server.local_endpoint().port();
    auto dialer = MakeDialer(std::string(R"({"tls":)") + (c.tls ? "true" : "false") + "}", port);
    auto running = Start(dialer);
    std::optional<tcp::socket> accepted;
    if (c.fault) {
      accepted.emplace(server.accept());
      if (*c.fault == Fault::Reset) {
        accepted->set_option(asio::socket_base::linger(true, 0));
        accepted->close();
      } else if (*c.fault == Fault::Close) {
        // The client's hello is read first: a close with unread bytes would be a reset.
        std::array<char, 4096> hello{};
        accepted->read_some(asio::buffer(hello));
        accepted->close();
      } else {
        const std::string reply = "HTTP/1.0 400 Bad Request\r\n\r\n";
        asio::write(*accepted, asio::buffer(reply));
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return dialer->Log().Rows().Count() == 1; }));
    EXPECT_FALSE(StopBlock(running));
    const Row row = RowOf(*dialer, 0);
    EXPECT_EQ(row.outcome, c.outcome);
    EXPECT_FALSE(row.tcp_us.has_value());
    EXPECT_FALSE(row.tls_us.has_value());
    running_.clear();
  }
}

TEST_F(ConnectTest, AnotherKeyIsOutcomeThreeThoughTheConnectSucceeded) {
  StartAgent();
  BlockEnv env = ProbeEnv();
  // The pin of a freshly made certificate, which cannot match the key the agent presents. The
  // result is the same code as for a server that does not speak TLS.
  env.peer_spki = corvan::link::testing::MakeSelfSigned().Pin();
  auto dialer = std::make_shared<ConnectDialer>(env, MakeSpec("connect", "{}", 3, agent_->Port()));
  auto running = Start(dialer);
  ASSERT_TRUE(WaitUntil([&] { return dialer->Log().Rows().Count() == 1; }));
  EXPECT_FALSE(StopBlock(running));
  const Row row = RowOf(*dialer, 0);
  EXPECT_EQ(row.outcome, 3);
  EXPECT_FALSE(row.tcp_us.has_value());
}

TEST_F(ConnectTest, ATimeoutIsOutcomeOneAndTheNextAttemptFollowsAtOnce) {
  // A server that accepts and never answers the handshake.
  tcp::acceptor silent(blocking_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // At 60 per minute an attempt is due every second, but the first one takes its full 2 s to time
  // out. The second is overdue by then and must start without a further advance.
  auto dialer =
      MakeDialer(R"({"per_minute":60,"timeout_ms":2000})", silent.local_endpoint().port());
  auto running = Start(dialer);
  tcp::socket first = silent.accept();
  time_.Advance(time_.WaitForDueBetween(2s, 2s));
  tcp::socket second = silent.accept();
  // Needs no waiting: the second connection has been accepted, so the dialer has already finished
  // with the first attempt.
  ASSERT_EQ(dialer->Log().Rows().Count(), 1);
  const Row row = RowOf(*dialer, 0);
  EXPECT_EQ(row.outcome, 1);
  EXPECT_FALSE(row.tcp_us.has_value());

  // Stopping the block during the second attempt leaves no row for it.
  EXPECT_FALSE(StopBlock(running));
  EXPECT_EQ(dialer->Log().Rows().Count(), 1);
}

TEST_F(ConnectTest, AConnectIntoAFullAcceptQueueTimesOut) {
  tcp::acceptor full(blocking_);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  // With a backlog of 0 one connection fills the queue; nothing is ever accepted.
  tcp::socket filler(blocking_);
  filler.connect(full.local_endpoint());
  // TLS is off, so the timeout can only come from the connect itself and not from a handshake.
  auto dialer = MakeDialer(R"({"tls":false,"timeout_ms":500})", full.local_endpoint().port());
  auto running = Start(dialer);
  // Linux leaves a connect to a full queue unanswered instead of refusing it, so only the dialer's
  // own timer can end the attempt.
  time_.Advance(time_.WaitForDueBetween(500ms, 500ms));
  ASSERT_TRUE(WaitUntil([&] { return dialer->Log().Rows().Count() == 1; }));
  EXPECT_FALSE(StopBlock(running));
  EXPECT_EQ(RowOf(*dialer, 0).outcome, 1);
}

TEST(ConnectIntervalTest, SixtyOverPerMinuteTruncatedTo100NsUnits) {
  EXPECT_EQ(ConnectDialer::IntervalOf(6).count(), 100'000'000);
  // 60 s / 7 is 85'714'285.71 units, and the fraction is dropped. The other two rates divide
  // evenly, to 10 s and 1 s.
  EXPECT_EQ(ConnectDialer::IntervalOf(7).count(), 85'714'285);
  EXPECT_EQ(ConnectDialer::IntervalOf(60).count(), 10'000'000);
}

}  // namespace
}  // namespace tessal::measurement
