// A train receiver against a train sender on loopback, each with its own multiplexer, sharing one
// data session: the opening packets, the paced train, loss on the way and the final flush.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/manual_time_source.h"
#include "support/measurement/recording_fragment_sink.h"
#include "tessal/measurement/agent_side/train_listener.h"
#include "tessal/measurement/train_dialer.h"
#include "tessal/measurement/udp_test_util.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using protocol::UdpPacket;
using protocol::UdpPacketHeader;
using test_support::MuxHarness;
using test_support::PeerSocket;
using test_support::WaitUntil;

constexpr std::uint32_t kStream = 31;
// 1000 packets a second for one second: the whole train fits any receive buffer, so the test
// never depends on how fast the receiving thread is scheduled.
constexpr const char* kTrainParams = R"({"mbps":2,"size":250,"duration_s":1})";

BlockSpec TrainSpec(std::int32_t port) {
  const boost::json::object supplied = boost::json::parse(kTrainParams).as_object();
  auto spec = BlockSpec::TryCreate("udp_train", &supplied, kStream, port,
                                   FragmentScope{{}, protocol::TestId("t"), 1});
  if (!spec) throw std::logic_error("test spec does not resolve");
  return *spec;
}

std::shared_ptr<UdpMux> Unowned(UdpMux& mux) {
  return std::shared_ptr<UdpMux>(std::shared_ptr<void>(), &mux);
}

// Moves time through the listener's whole wait for its peer, one poll at a time.
void RunOutPeerWait(corvan::testing::ManualTimeSource& time) {
  for (auto waited = 0ms; waited < TrainListener::kPeerWait; waited += TrainListener::kPeerPoll) {
    time.WaitForPending(1);
    time.Advance(TrainListener::kPeerPoll);
  }
}

// The probe's side and the agent's side of one session on one loopback address.
class TrainEngineTest : public ::testing::TestWithParam<const char*> {
 protected:
  TrainEngineTest()
      : address_(asio::ip::make_address(GetParam())),
        probe_(address_, time_),
        agent_(address_, time_) {
    pool_.Run();
  }

  void SetUp() override {
    probe_.Start();
    agent_.Start();
  }

  BlockEnv Env(MuxHarness& side, std::shared_ptr<const DataSession> session) {
    BlockEnv env;
    env.clock = std::make_shared<MonoClock>(time_);
    env.sink = sink_;
    env.udp = Unowned(side.mux);
    env.peer_address = address_;
    env.sessions = [session] { return session; };
    return env;
  }

  std::shared_ptr<TrainListener> MakeListener(TrainListener::Delivery delivery = nullptr) {
    // Both multiplexers know the same session; the listener signs with the one that verified the
    // opening packet.
    BlockEnv env = Env(agent_, nullptr);
    return std::make_shared<TrainListener>(env, TrainSpec(0), std::move(delivery));
  }

  std::shared_ptr<TrainDialer> MakeDialer() {
    return std::make_shared<TrainDialer>(Env(probe_, probe_.session),
                                         TrainSpec(agent_.mux.BoundPorts().front()));
  }

  std::shared_ptr<RunningBlock> Start(std::shared_ptr<IBlock> block) {
    return RunningBlock::Start(pool_.GetExecutor(), std::move(block), "train");
  }
  void Stop(const std::shared_ptr<RunningBlock>& running) {
    corvan::core::Spawn(pool_.GetExecutor(), running->StopAsync()).Get();
  }

  // Lets the listener's wait for its peer look again once the opening packet was accepted (its
  // poll and the dialer's wait are then both armed).
  void LetListenerLook(TrainListener& listener) {
    ASSERT_TRUE(WaitUntil([&] { return listener.PeerKnown(); }));
    time_.WaitForPending(2);
    time_.Advance(TrainListener::kPeerPoll);
  }

  std::set<std::int64_t> Received(TrainDialer& dialer, std::int64_t below) {
    const protocol::RawStream rows = dialer.Pkt().Build(0, below, true);
    const auto& seqs = rows.FindColumn("seq")->values;
    return {seqs.begin(), seqs.end()};
  }

  corvan::testing::ManualTimeSource time_;
  asio::ip::address address_;
  MuxHarness probe_;
  MuxHarness agent_;
  std::shared_ptr<testing::RecordingFragmentSink> sink_ =
      std::make_shared<testing::RecordingFragmentSink>();
  corvan::core::IoPool pool_{2};
};

TEST_P(TrainEngineTest, TheTrainArrivesWithItsLossAndTheFinalFlushShipsIt) {
  // Every seventh packet is lost on the way.
  const auto lost = [](std::uint32_t seq) { return seq % 7 == 3; };
  auto listener = MakeListener([&](std::uint32_t seq) { return !lost(seq); });
  auto listening = Start(listener);
  ASSERT_TRUE(WaitUntil([&] { return agent_.mux.IsRegistered(kStream); }));

  auto dialer = MakeDialer();
  auto dialing = Start(dialer);
  LetListenerLook(*listener);
  // The train ends by itself after its second.
  listening->RunTask().BlockingWait();
  EXPECT_NO_THROW(listening->RunTask().Get());
  const std::int64_t sent = listener->SentCount();
  ASSERT_GT(sent, 0);
  ASSERT_LE(sent, 1001);
  std::set<std::int64_t> expected;
  for (std::int64_t seq = 0; seq < sent; ++seq) {
    if (!lost(static_cast<std::uint32_t>(seq))) expected.insert(seq);
  }
  ASSERT_TRUE(WaitUntil([&] { return Received(*dialer, sent).size() == expected.size(); }));
  Stop(dialing);
  Stop(listening);
  EXPECT_NE(dialer->EndTs(), 0);
  EXPECT_FALSE(probe_.mux.IsRegistered(kStream));

  // The agent recorded every packet it counted, lost ones included, with their size.
  const protocol::RawStream agent_rows = listener->Rows().Build(0, sent, true);
  EXPECT_EQ(agent_rows.count, sent);
  EXPECT_THAT(agent_rows.FindColumn("size")->values, ::testing::Each(250));

  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, sent), 1);
  const auto fragments = sink_->Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  const auto seqs = fragments[0].Column("pkt", "seq");
  EXPECT_EQ(std::set<std::int64_t>(seqs.begin(), seqs.end()), expected);
  EXPECT_EQ(fragments[0].params->at("_seq_to").as_int64(), sent);
  EXPECT_EQ(fragments[0].Column("step", "start_ts").front(), dialer->StartTs());
  // The opening packets were the only datagrams the probe sent.
  EXPECT_EQ(probe_.counters.packets_out.load(), 3);
}

TEST_P(TrainEngineTest, AnOpeningWithABadTagSendsNothing) {
  auto listener = MakeListener();
  auto listening = Start(listener);
  ASSERT_TRUE(WaitUntil([&] { return agent_.mux.IsRegistered(kStream); }));
  PeerSocket forger(address_);
  test_support::Bytes opening = test_support::MakePacket(
      64, {UdpPacket::kTypeTrain, probe_.session->id, kStream, 0, 1}, *probe_.session);
  opening.back() ^= 1;
  forger.SendTo({address_, agent_.mux.BoundPorts().front()}, opening);
  ASSERT_TRUE(WaitUntil([&] { return agent_.counters.dropped_invalid.load() >= 1; }));
  // The listener gives up after its wait.
  RunOutPeerWait(time_);
  listening->RunTask().BlockingWait();
  EXPECT_THROW(listening->RunTask().Get(), BlockFaultException);
  EXPECT_EQ(listener->SentCount(), 0);
  EXPECT_EQ(agent_.counters.packets_out.load(), 0);
  Stop(listening);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TrainEngineTest, ::testing::Values("127.0.0.1", "::1"));

TEST(TrainEngineForgeryTest, AnOpeningFromAnotherAddressSendsNothing) {
#if defined(_WIN32)
  GTEST_SKIP() << "times out under wine; its opening comes from 127.0.0.2";
#endif
  corvan::testing::ManualTimeSource time;
  const auto probe_address = asio::ip::make_address("127.0.0.1");
  // The agent listens on every IPv4 address, so that a datagram from 127.0.0.2 reaches it.
  MuxHarness agent(asio::ip::make_address("0.0.0.0"), time);
  agent.Start();
  corvan::core::IoPool pool(2);
  pool.Run();
  BlockEnv env;
  env.clock = std::make_shared<MonoClock>(time);
  env.sink = std::make_shared<testing::RecordingFragmentSink>();
  env.udp = Unowned(agent.mux);
  env.peer_address = probe_address;
  auto listener = std::make_shared<TrainListener>(env, TrainSpec(0));
  auto listening = RunningBlock::Start(pool.GetExecutor(), listener, "train");
  ASSERT_TRUE(WaitUntil([&] { return agent.mux.IsRegistered(kStream); }));

  // Correctly signed with the session's key, but sent from an address that is not the probe's.
  PeerSocket forger(asio::ip::make_address("127.0.0.2"));
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    forger.SendTo(
        {probe_address, agent.mux.BoundPorts().front()},
        test_support::MakePacket(64, {UdpPacket::kTypeTrain, agent.session->id, kStream, seq, 1},
                                 *agent.session));
  }
  ASSERT_TRUE(WaitUntil([&] { return agent.counters.packets_in.load() >= 3; }));
  EXPECT_EQ(agent.counters.dropped_invalid.load(), 0);
  RunOutPeerWait(time);
  listening->RunTask().BlockingWait();
  EXPECT_THROW(listening->RunTask().Get(), BlockFaultException);
  EXPECT_EQ(listener->SentCount(), 0);
  EXPECT_EQ(agent.counters.packets_out.load(), 0);
  corvan::core::Spawn(pool.GetExecutor(), listening->StopAsync()).Get();
}

}  // namespace
}  // namespace tessal::measurement
