/*
 * Runs a dialer that sends numbered requests over a TCP link to an agent in the same process, and
 * checks which requests get a receive time, what a flush ships and how the counters add up. The
 * agent's side is the real listener or a scripted responder registered under kStream. The clock is
 * manual but the sockets are real, so the tests share one rhythm: wait until the expected alarms
 * are armed, advance the clock, then poll with WaitUntil for the effect. Advancing before an alarm
 * is armed would move its due time and upset the counts.
 */
#include "tessal/measurement/tcp_echo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "corvan/core/runtime.h"
#include "tcp_test_env.h"
#include "tessal/measurement/agent_side/tcp_echo_listener.h"
#include "tessal/measurement/tcp_messages.h"
#include "tessal/protocol/tcp_wire.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace core = corvan::core;
using protocol::TcpWire;
using testing::MakeSpec;
using testing::WaitUntil;

constexpr std::uint32_t kStream = 77;

class TcpEchoTest : public testing::TcpKindsTest {
 protected:
  std::shared_ptr<TcpEchoDialer> MakeDialer(const std::string& params, const char* address,
                                            std::int32_t port) {
    // The port travels inside the spec because the dialer has to know where to connect; the
    // listeners' specs pass 0 there.
    return std::make_shared<TcpEchoDialer>(ProbeEnv(address),
                                           MakeSpec("tcp_echo", params, kStream, port));
  }

  // Whether row `seq` of the dialer has its t4.
  static bool Answered(TcpEchoDialer& dialer, std::int64_t seq) {
    // The tests poll this from their own thread, also before row `seq` is sure to exist, so false
    // can mean "not sent yet" as well as "no echo yet".
    RowStore& rows = dialer.Echo().Log().Rows();
    return rows.TryGet(seq, rows.ColumnIndex("t4")).has_value();
  }
};

TEST_F(TcpEchoTest, RequestsAreEchoedAndShippedWithBothSidesStatisticsOnBothFamilies) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    // Two families times plain and TLS make four passes, each with an agent, listener and dialer
    // of its own.
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(std::string(address) + (tls ? " tls" : " plain"));
      auto& agent = StartAgent(address);
      auto listener = std::make_shared<TcpEchoListener>(
          AgentEnv(), MakeSpec("tcp_echo", "{}", kStream, 0), true);
      auto listening = Start(listener);
      // 20 Hz makes one request every 50 ms; the sizes are drawn from 40 to 60 bytes, both ends
      // allowed.
      const std::string params =
          std::string(R"({"rate_hz":20,"min":40,"max":60,"tls":)") + (tls ? "true" : "false") + "}";
      auto dialer = MakeDialer(params, address, agent.Port());
      auto dialing = Start(dialer);
      // The connection has reached its responder once served is 1. Only then is it known which
      // alarms the two sides will arm.
      ASSERT_TRUE(WaitUntil([&] { return agent.Seen().served.load() == 1; }));
      // Listener wait, both samplers and the dialer's writer; the samplers themselves, for four
      // alarms may still count the agent's hello bound.
      time_.WaitForPending(4);
      // Exactly two alarms must lie 100 ms ahead, one for each side's sampler. A sampler that
      // armed itself after the first Advance would tick late and miss the counts below.
      time_.WaitForDueBetween(100ms, 100ms, 2);
      for (std::int64_t seq = 0; seq < 4; ++seq) {
        // One step is one request period, so each pass releases a single request.
        time_.Advance(50ms);
        ASSERT_TRUE(WaitUntil([&] { return Answered(*dialer, seq); })) << seq;
        // A sampler that wakes after the clock has moved on takes the ticks it missed as one:
        // each takes its sample (one per 100 ms) before the clock moves again.
        const std::int64_t samples = (seq + 1) / 2;
        // The division counts the whole 100 ms periods that have passed: after seq 0, 1, 2 and 3
        // the clock stands at 50, 100, 150 and 200 ms, which gives 0, 1, 1 and 2 samples.
        ASSERT_TRUE(WaitUntil([&] {
          return dialer->TcpInfo().Rows().Count() == samples &&
                 listener->TcpInfo()->Rows().Count() == samples;
        })) << seq;
      }
      EXPECT_FALSE(StopBlock(dialing));
      // The return value is the number of fragments handed to the sink, here a single one with
      // both the messages and the samples.
      EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
      const auto fragments = sink_->Fragments();
      ASSERT_FALSE(fragments.empty());
      const auto& fragment = fragments.back();
      EXPECT_EQ(fragment.kind, "tcp_echo");
      EXPECT_EQ(fragment.Column("msg", "seq"), (std::vector<std::int64_t>{0, 1, 2, 3}));
      for (std::int64_t size : fragment.Column("msg", "size")) {
        EXPECT_GE(size, 40);
        EXPECT_LE(size, 60);
      }
      EXPECT_EQ(testing::Presence(fragment, "msg", "t4"), std::vector<bool>(4, true));
      // 200 ms at a 100 ms period: two samples on each side.
      EXPECT_EQ(fragment.Column("tcp_info", "side"), (std::vector<std::int64_t>{0, 0}));
      // The agent's two samples stay with the listener; the dialer's fragment above holds only
      // rows of side 0.
      EXPECT_EQ(listener->TcpInfo()->Rows().Count(), 2);
      RowStore& agent_rows = *listener->Rows();
      for (std::int64_t seq = 0; seq < 4; ++seq) {
        EXPECT_TRUE(agent_rows.TryGet(seq, agent_rows.ColumnIndex("t2")).has_value());
        EXPECT_TRUE(agent_rows.TryGet(seq, agent_rows.ColumnIndex("t3")).has_value());
      }
      // AgentEnv() builds a new env on each call. A test that wants to read the listener's
      // counters must keep the env it gave to the listener.
      EXPECT_EQ(AgentEnv().counters->packets_in.load(), 0) << "a fresh env has fresh counters";
      EXPECT_FALSE(StopBlock(listening));
      // The next pass must start from nothing: no block left running, this agent stopped, and an
      // empty sink so that Fragments() cannot return a fragment of this pass.
      running_.clear();
      agent.Stop();
      sink_ = std::make_shared<tessal::testing::RecordingFragmentSink>();
    }
  }
}

// Plays the agent's side by script: per request index, what goes back.
struct EchoScript {
  std::vector<std::vector<std::uint8_t>> requests;
};

// Request 0 is echoed, request 1 brings a second echo of 0 and then its own, request 2 gets only a
// forged echo, and from request 3 on each is echoed once. It returns when the reader has no
// further message.
asio::awaitable<void> ScriptedResponder(std::shared_ptr<TcpConnection> connection,
                                        core::CancelToken token) {
  TcpMessageReader reader(connection->Channel());
  TcpMessageWriter writer(connection->Channel());
  // Kept in a local until the coroutine ends, so that a cancel of the token reaches the channel
  // for as long as the connection is served.
  core::CancelRegistration cancel = connection->Channel().CancelOn(token);
  std::vector<std::vector<std::uint8_t>> seen;
  for (;;) {
    auto message = co_await reader.ReadAsync(token);
    if (!message) co_return;
    // A copy is kept because request 0 is sent again after later reads.
    seen.emplace_back(message->begin(), message->end());
    const std::size_t index = seen.size() - 1;
    if (index == 1) co_await writer.WriteAsync(seen[0], token);  // a duplicate of the first
    if (index == 2) {
      // A forged echo of this request with another send time, and no real one.
      std::vector<std::uint8_t> forged = seen[2];
      std::int32_t seq = 0;
      std::int64_t t1 = 0;
      TcpWire::TryReadEcho(forged, seq, t1);
      // The first 12 bytes carry seq and t1. Only t1 is changed, by one, so the forged echo still
      // names row 2 and can be told apart only by comparing its send time.
      TcpWire::WriteEcho(std::span<std::uint8_t>(forged.data(), 12), seq, t1 + 1);
      co_await writer.WriteAsync(forged, token);
      continue;
    }
    co_await writer.WriteAsync(seen[index], token);
  }
}

// At 10 Hz each 100 ms step sends one request, and equal min and max fix the size at 16 bytes,
// enough for the 12 bytes the script rewrites.
TEST_F(TcpEchoTest, TheFirstEchoWinsAForgedOneIsRefusedAndWithheldOnesLeaveAfterTheWindow) {
  auto& agent = StartAgent();
  auto registration = agent.Responders()->Register(kStream, ScriptedResponder);
  auto dialer = MakeDialer(R"({"rate_hz":10,"min":16,"max":16})", "127.0.0.1", agent.Port());
  auto dialing = Start(dialer);
  ASSERT_TRUE(WaitUntil([&] { return agent.Seen().served.load() == 1; }));
  time_.WaitForPending(2);  // the writer and the sampler
  RowStore& rows = dialer->Echo().Log().Rows();
  const std::int32_t t4 = rows.ColumnIndex("t4");
  time_.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return Answered(*dialer, 0); }));
  // Taken before the clock moves on. An echo that overwrote this value later would carry a time
  // 100 ms higher and so be noticed.
  const std::int64_t first_t4 = *rows.TryGet(0, t4);
  time_.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return Answered(*dialer, 1); }));
  // The script writes the duplicate ahead of the echo of request 1 on the same connection, so once
  // row 1 is answered the duplicate has been read too.
  EXPECT_EQ(*rows.TryGet(0, t4), first_t4) << "the duplicate replaced the first t4";
  time_.Advance(100ms);
  // Row 2 will not be answered, so the wait is for the row itself; the alarms are then waited for
  // again before the next step.
  ASSERT_TRUE(WaitUntil([&] { return rows.Count() == 3; }));
  time_.WaitForPending(2);
  time_.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return Answered(*dialer, 3); }));
  // The order on the connection helps here too: the echo of request 3 comes after the forged one,
  // so the forged one has already been judged.
  EXPECT_FALSE(Answered(*dialer, 2)) << "the forged echo was taken";

  // A periodic flush holds back everything from the unanswered row on.
  EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 1);
  // Row 3 is answered but stays behind with row 2, which keeps the shipped sequence numbers in
  // order and without a gap.
  EXPECT_EQ(sink_->Fragments().back().Column("msg", "seq"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_FALSE(StopBlock(dialing));
  // This takes row 2 past the time an echo is waited for, so it no longer holds back row 3.
  time_.Advance(30s);
  EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 1);
  const auto fragment = sink_->Fragments().back();
  EXPECT_EQ(fragment.Column("msg", "seq"), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(testing::Presence(fragment, "msg", "t4"), (std::vector<bool>{false, true}))
      << "row 2 leaves without t4";
  // Nothing new: nothing shipped.
  EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 0);
}

// The responder serves one echo for each connection, so the second connection can only come from
// the dialer's own retry.
TEST_F(TcpEchoTest, TheDialerReconnectsWithinASecondAfterTheAgentCloses) {
  auto& agent = StartAgent();
  auto registration = agent.Responders()->Register(kStream, testing::EchoOnceThenClose);
  auto dialer = MakeDialer(R"({"rate_hz":10})", "127.0.0.1", agent.Port());
  auto dialing = Start(dialer);
  ASSERT_TRUE(WaitUntil([&] { return agent.Seen().served.load() == 1; }));
  time_.WaitForPending(2);
  time_.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return Answered(*dialer, 0); }));
  // The agent closed: the next attempt waits the first backoff step, half to all of a second.
  time_.Advance(time_.WaitForDueBetween(500ms, 1s));
  // served counts connections, not messages: 2 means that the retry got through its hello as well.
  ASSERT_TRUE(WaitUntil([&] { return agent.Seen().served.load() == 2; }));
  EXPECT_FALSE(StopBlock(dialing));
}

TEST_F(TcpEchoTest, WhileTheLinkCannotOpenTheWaitsGrowAndNothingIsSent) {
  // A server that takes the TCP connection and closes it at once: every TLS handshake fails.
  asio::io_context blocking;
  asio::ip::tcp::acceptor closer(blocking,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dialer = MakeDialer(R"({"tls":true})", "127.0.0.1", closer.local_endpoint().port());
  auto dialing = Start(dialer);
  // The nominal wait doubles from 1 s, and the real one lies between half and all of it, so the
  // third is between 2 and 4 s. The widest range ends at 8 s, below the 10 s bound, so the bound
  // cannot be mistaken for the wait.
  for (const auto nominal : {1s, 2s, 4s, 8s}) {
    // accept() blocks until the dialer has connected, which ties each pass to exactly one attempt.
    closer.accept().close();
    // Nothing else is armed but the open's 10 s bound.
    time_.Advance(time_.WaitForDueBetween(nominal / 2, nominal));
  }
  closer.accept().close();
  EXPECT_FALSE(StopBlock(dialing));
  // Requests get a row only when there is a link to send them on, so the final flush has nothing
  // to ship either.
  EXPECT_EQ(dialer->Echo().Log().Rows().Count(), 0);
  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 0);
}

TEST_F(TcpEchoTest, WithoutADataSessionTheDialerKeepsRetrying) {
  auto& agent = StartAgent();
  BlockEnv env = ProbeEnv();
  // A null session means that no hello can be written, so the open fails although the port is
  // right and the agent listens.
  env.sessions = [] { return std::shared_ptr<const DataSession>(); };
  auto dialer =
      std::make_shared<TcpEchoDialer>(env, MakeSpec("tcp_echo", "{}", kStream, agent.Port()));
  auto dialing = Start(dialer);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The range covers the first three backoff steps, from 500 ms up to 4 s, and still ends below
    // the 10 s bound of an open.
    time_.Advance(time_.WaitForDueBetween(500ms, 8s));
  }
  EXPECT_FALSE(StopBlock(dialing));
  EXPECT_EQ(dialer->Echo().Log().Rows().Count(), 0);
  EXPECT_EQ(agent.Seen().served.load(), 0);
}

TEST_F(TcpEchoTest, TheListenerDropsAShortMessageAndEchoesOthersByteForByte) {
  auto& agent = StartAgent();
  auto env = AgentEnv();
  auto listener = std::make_shared<TcpEchoListener>(env, MakeSpec("hold", "{}", kStream, 0), false);
  auto listening = Start(listener);
  // The listener registers its responder only once it runs. A link opened earlier would name a
  // stream nobody serves and be refused.
  ASSERT_TRUE(WaitUntil([&] { return agent.Responders()->Find(kStream).has_value(); }));
  auto link = core::Spawn(pool_.GetExecutor(),
                          TcpLink::OpenAsync(
                              testing::ProbeLinkEnv(*clock_, asio::ip::make_address("127.0.0.1"),
                                                    session_, agent.Pin()),
                              pool_.GetExecutor(), agent.Port(), true, kStream, true, {}))
                  .Get();
  // Returns the echo, then the request as it was sent, then whatever answers the short message.
  // Two entries therefore mean that the first was echoed and the second got no reply.
  auto exchange = [](TcpLink& l) -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
    TcpMessageReader reader(l.Channel());
    TcpMessageWriter writer(l.Channel());
    // 12 bytes of seq and t1 followed by 18 bytes of 0xAB, so the comparison also covers bytes the
    // listener has no use for.
    std::vector<std::uint8_t> request(30, 0xAB);
    TcpWire::WriteEcho(std::span<std::uint8_t>(request.data(), 12), 5, 1234);
    co_await writer.WriteAsync(request, {});
    std::vector<std::vector<std::uint8_t>> got;
    auto echo = co_await reader.ReadAsync({});
    if (echo) got.emplace_back(echo->begin(), echo->end());
    got.push_back(request);
    // 10 bytes cannot hold the 12 bytes of seq and t1.
    const std::vector<std::uint8_t> short_message(10, 1);
    co_await writer.WriteAsync(short_message, {});
    auto end = co_await reader.ReadAsync({});
    if (end) got.emplace_back(end->begin(), end->end());
    co_return got;
  };
  const auto got = core::Spawn(link->Channel().Executor(), exchange(*link)).Get();
  ASSERT_EQ(got.size(), 2u) << "the connection stayed open after the short message";
  EXPECT_EQ(got[0], got[1]);
  // The short message counts as received and then as invalid: 2 in, 1 out, 1 dropped.
  EXPECT_EQ(env.counters->packets_in.load(), 2);
  EXPECT_EQ(env.counters->packets_out.load(), 1);
  EXPECT_EQ(env.counters->dropped_invalid.load(), 1);
  EXPECT_EQ(listener->Rows(), nullptr);
  EXPECT_FALSE(StopBlock(listening));
  // Stopping the listener takes its responder away again, so the stream id is free for another.
  EXPECT_FALSE(agent.Responders()->Find(kStream).has_value());
}

// Refuses every other message of a connection.
class EveryOtherAdmission final : public IAdmission {
 public:
  std::int32_t AdmitUdp(const DataSession&, const protocol::UdpPacketHeader&,
                        const asio::ip::udp::endpoint&, std::int64_t) override {
    return 0;
  }
  // The tag is stored before the count is tested, so the first call sees size 1 and refuses, the
  // second sees 2 and admits. Of requests 0 to 3 only 1 and 3 pass.
  bool AdmitTcp(const void* tag, std::int32_t, std::int64_t) override {
    tags.push_back(tag);
    return tags.size() % 2 == 0;
  }
  std::vector<const void*> tags;
};

TEST_F(TcpEchoTest, TheAdmissionPolicyDropsSingleMessagesAndTheLinkHasNoDelay) {
  auto& agent = StartAgent();
  auto env = AgentEnv();
  auto admission = std::make_shared<EveryOtherAdmission>();
  // Set before the listener is built from env. The counters are reached through a pointer, so the
  // test reads the same ones the listener raises.
  env.admission = admission;
  auto listener =
      std::make_shared<TcpEchoListener>(env, MakeSpec("tcp_echo", "{}", kStream, 0), true);
  auto listening = Start(listener);
  ASSERT_TRUE(WaitUntil([&] { return agent.Responders()->Find(kStream).has_value(); }));
  auto dialer = MakeDialer(R"({"rate_hz":10})", "127.0.0.1", agent.Port());
  auto dialing = Start(dialer);
  ASSERT_TRUE(WaitUntil([&] { return agent.Seen().served.load() == 1; }));
  RowStore& rows = dialer->Echo().Log().Rows();
  for (std::int64_t sent = 1; sent <= 4; ++sent) {
    // The same four alarms as in the first test. Without this wait a step could pass before the
    // writer is armed, and a request would be missing.
    time_.WaitForPending(4);
    time_.Advance(100ms);
    // Progress is read from the agent's counter because every second request is refused and its
    // row is never answered.
    ASSERT_TRUE(WaitUntil([&] { return env.counters->packets_in.load() == sent; }));
  }
  // Request 3 is the last one admitted; its answer shows that the earlier decisions have been
  // carried out as well.
  ASSERT_TRUE(WaitUntil([&] { return Answered(*dialer, 3); }));
  EXPECT_FALSE(StopBlock(dialing));
  EXPECT_EQ(rows.Count(), 4);
  EXPECT_FALSE(Answered(*dialer, 0));
  EXPECT_TRUE(Answered(*dialer, 1));
  EXPECT_FALSE(Answered(*dialer, 2));
  // Each of the four received messages is either refused or echoed, so 2 dropped and 2 sent add up
  // to packets_in.
  EXPECT_EQ(env.counters->dropped_rate_limited.load(), 2);
  EXPECT_EQ(env.counters->packets_out.load(), 2);
  ASSERT_EQ(admission->tags.size(), 4u);
  EXPECT_NE(admission->tags[0], nullptr);
  EXPECT_FALSE(StopBlock(listening));
}

TEST_F(TcpEchoTest, InboundLinksHaveNoDelay) {
  auto& agent = StartAgent();
  // -1 means that the responder has not run yet, which keeps "not looked at" apart from "option
  // off".
  std::atomic<int> no_delay{-1};
  auto registration =
      agent.Responders()->Register(kStream,
                                   [&no_delay](std::shared_ptr<TcpConnection> connection,
                                               core::CancelToken) -> asio::awaitable<void> {
                                     // The option is read from the accepted socket on the agent's
                                     // side; the dialing side's setting would say nothing about
                                     // it.
                                     asio::ip::tcp::no_delay option;
                                     connection->Channel().GetSocket().get_option(option);
                                     no_delay = option.value() ? 1 : 0;
                                     co_return;
                                   });
  auto link = core::Spawn(pool_.GetExecutor(),
                          TcpLink::OpenAsync(
                              testing::ProbeLinkEnv(*clock_, asio::ip::make_address("127.0.0.1"),
                                                    session_, std::nullopt),
                              pool_.GetExecutor(), agent.Port(), false, kStream, true, {}))
                  .Get();
  ASSERT_TRUE(WaitUntil([&] { return no_delay.load() != -1; }));
  EXPECT_EQ(no_delay.load(), 1);
  link->Dispose();
}

}  // namespace
}  // namespace tessal::measurement
