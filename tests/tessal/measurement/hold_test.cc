/*
 * Holds a dialer's connection to a loopback agent on a manual clock and reads back the rows the
 * dialer logged. Where a row is expected, a test advances the clock to the dialer's next timer and
 * then waits for the row count, because the network work finishes at its own pace. In the event
 * column 0 is a connection made, 1 an echo, 2 a loss and 3 a stop.
 */
#include "tessal/measurement/hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/link/tls_test_util.h"
#include "tcp_test_env.h"
#include "tessal/measurement/agent_side/tcp_echo_listener.h"
#include "tessal/measurement/tcp_echo.h"
#include "tessal/measurement/tcp_messages.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace core = corvan::core;
using testing::MakeSpec;
using testing::WaitUntil;

constexpr std::uint32_t kStream = 12;

class HoldTest : public testing::TcpKindsTest {
 protected:
  std::shared_ptr<HoldDialer> MakeDialer(BlockEnv env, std::uint16_t port) {
    return std::make_shared<HoldDialer>(std::move(env),
                                        MakeSpec("hold", R"({"heartbeat_s":30})", kStream, port));
  }

  // A missing cell reads as -1, so it shows up in a comparison instead of shortening the list.
  std::vector<std::int64_t> Column(HoldDialer& dialer, const char* name) {
    RowStore& rows = dialer.Log().Rows();
    std::vector<std::int64_t> values;
    for (std::int64_t seq = 0; seq < rows.Count(); ++seq) {
      values.push_back(rows.TryGet(seq, rows.ColumnIndex(name)).value_or(-1));
    }
    return values;
  }

  std::shared_ptr<RunningBlock> StartEchoListener() {
    auto listener =
        std::make_shared<TcpEchoListener>(AgentEnv(), MakeSpec("hold", "{}", kStream, 0), false);
    return Start(listener);
  }
};

TEST_F(HoldTest, AHeldConnectionRecordsItsEchoesAndTheStopWithItsAge) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto& agent = StartAgent(address);
    auto listening = StartEchoListener();
    // The dialer starts once a responder for its stream is registered; otherwise it could connect
    // before anyone answers.
    ASSERT_TRUE(WaitUntil([&] { return agent.Responders()->Find(kStream).has_value(); }));
    auto dialer = MakeDialer(ProbeEnv(address), agent.Port());
    auto holding = Start(dialer);
    ASSERT_TRUE(WaitUntil([&] { return agent.Seen().served.load() == 1; }));
    for (std::int64_t echoes = 1; echoes <= 3; ++echoes) {
      time_.Advance(time_.WaitForDueBetween(30s, 30s));
      // Row 0 is the connection itself, so the first echo brings the count to two.
      ASSERT_TRUE(WaitUntil([&] { return dialer->Log().Rows().Count() == echoes + 1; }));
    }
    // The stop comes 5 s after the third echo, which gives its row an age of 90 + 5 = 95 s.
    time_.Advance(5s);
    EXPECT_FALSE(StopBlock(holding));
    EXPECT_EQ(Column(*dialer, "event"), (std::vector<std::int64_t>{0, 1, 1, 1, 3}));
    EXPECT_EQ(Column(*dialer, "lifetime_ms"),
              (std::vector<std::int64_t>{0, 30000, 60000, 90000, 95000}));
    EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 1);
    EXPECT_EQ(sink_->Fragments().back().Column("hold", "event").size(), 5u);
    // The periodic flush took all five rows, so nothing is left to ship.
    EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 0);
    EXPECT_FALSE(StopBlock(listening));
    running_.clear();
    agent.Stop();
  }
}

TEST_F(HoldTest, TheAgentClosingRecordsTheLossAndTheNextConnectionFollowsWithinASecond) {
  auto& agent = StartAgent();
  auto registration = agent.Responders()->Register(kStream, testing::EchoOnceThenClose);
  auto dialer = MakeDialer(ProbeEnv(), agent.Port());
  auto holding = Start(dialer);
  ASSERT_TRUE(WaitUntil([&] { return agent.Seen().served.load() == 1; }));
  time_.Advance(time_.WaitForDueBetween(30s, 30s));
  // The responder closes after one echo: connection, echo and loss make three rows without a
  // further advance.
  ASSERT_TRUE(WaitUntil([&] { return dialer->Log().Rows().Count() == 3; }));
  time_.Advance(time_.WaitForDueBetween(500ms, 1s));
  ASSERT_TRUE(WaitUntil([&] { return dialer->Log().Rows().Count() == 4; }));
  EXPECT_FALSE(StopBlock(holding));
  EXPECT_EQ(Column(*dialer, "event"), (std::vector<std::int64_t>{0, 1, 2, 0, 3}));
  const auto lifetimes = Column(*dialer, "lifetime_ms");
  // The loss carries the age of the connection that ended; the next connection counts from 0
  // again.
  EXPECT_EQ(lifetimes[2], 30000);
  EXPECT_EQ(lifetimes[3], 0);
}

TEST_F(HoldTest, FailedAttemptsAndAStopWhileNotConnectedRecordNothing) {
  auto& agent = StartAgent();
  auto listening = StartEchoListener();
  BlockEnv env = ProbeEnv();
  // The probe expects the pin of a freshly made certificate, which the agent does not present, so
  // no connection is ever served.
  env.peer_spki = corvan::link::testing::MakeSelfSigned().Pin();
  auto dialer = MakeDialer(env, agent.Port());
  auto holding = Start(dialer);
  // The retry delay doubles, each time falling between half and the whole of its nominal value.
  // Finding the next timer shows that the attempt before it has failed.
  for (const auto nominal : {1s, 2s, 4s}) {
    time_.Advance(time_.WaitForDueBetween(nominal / 2, nominal));
  }
  EXPECT_FALSE(StopBlock(holding));
  EXPECT_EQ(dialer->Log().Rows().Count(), 0);
  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 0);
  EXPECT_EQ(agent.Seen().served.load(), 0);
}

}  // namespace
}  // namespace tessal::measurement
