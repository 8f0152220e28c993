#include "tessal/measurement/agent_side/train_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <memory>
#include <stdexcept>

#include "corvan/core/runtime.h"
#include "support/manual_time_source.h"
#include "support/measurement/recording_fragment_sink.h"
#include "tessal/measurement/udp_test_util.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using protocol::UdpPacket;
using test_support::MuxHarness;
using test_support::PeerSocket;
using test_support::WaitUntil;

constexpr std::uint32_t kStream = 12;

// Datagrams waiting on a peer socket, read without waiting.
std::int64_t Drain(const PeerSocket& peer, std::size_t expected_size) {
  std::vector<std::uint8_t> buffer(2048);
  std::int64_t count = 0;
  for (;;) {
    const ssize_t n = ::recv(peer.Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return count;
    EXPECT_EQ(static_cast<std::size_t>(n), expected_size);
    ++count;
  }
}

// Reads the peer socket until `expected` datagrams came (a datagram handed to the loopback may
// reach its socket a moment after the send returned); the number read.
std::int64_t DrainUntil(const PeerSocket& peer, std::size_t expected_size, std::int64_t expected) {
  std::int64_t count = 0;
  WaitUntil([&] {
    count += Drain(peer, expected_size);
    return count >= expected;
  });
  return count;
}

class TrainListenerTest : public ::testing::Test {
 protected:
  void Run(const asio::ip::address& bind, std::optional<asio::ip::address> probe_address) {
    agent_ = std::make_unique<MuxHarness>(bind, time_);
    agent_->Start();
    BlockEnv env;
    env.clock = std::make_shared<MonoClock>(time_);
    env.sink = std::make_shared<testing::RecordingFragmentSink>();
    env.udp = std::shared_ptr<UdpMux>(std::shared_ptr<void>(), &agent_->mux);
    env.peer_address = probe_address;
    // 1000 packets a second of 300 bytes for ten seconds; the tests stop it much earlier.
    const boost::json::object supplied =
        boost::json::parse(R"({"mbps":2.4,"size":300,"duration_s":10})").as_object();
    listener_ = std::make_shared<TrainListener>(
        env, *BlockSpec::TryCreate("udp_train", &supplied, kStream, 0, {}));
    pool_.Run();
    running_ = RunningBlock::Start(pool_.GetExecutor(), listener_, "train");
    ASSERT_TRUE(WaitUntil([&] { return agent_->mux.IsRegistered(kStream); }));
  }

  void SendOpening(const PeerSocket& from, const asio::ip::address& to) {
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
      from.SendTo(
          {to, agent_->mux.BoundPorts().front()},
          test_support::MakePacket(
              64, {UdpPacket::kTypeTrain, agent_->session->id, kStream, seq, 1}, *agent_->session));
    }
  }

  // Lets the wait for the peer look once more, now that the opening was accepted. A wait that
  // found the peer at its first look arms no poll: its train is then already under way.
  void Look() {
    ASSERT_TRUE(WaitUntil([&] { return time_.PendingCount() > 0 || listener_->SentCount() > 0; }));
    if (listener_->SentCount() == 0) time_.Advance(TrainListener::kPeerPoll);
  }

  void Stop() { corvan::core::Spawn(pool_.GetExecutor(), running_->StopAsync()).Get(); }

  corvan::testing::ManualTimeSource time_;
  std::unique_ptr<MuxHarness> agent_;
  std::shared_ptr<TrainListener> listener_;
  std::shared_ptr<RunningBlock> running_;
  corvan::core::IoPool pool_{2};
};

TEST_F(TrainListenerTest, TheFirstOpeningFromTheProbesAddressNamesTheDestinationOnce) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  Run(loopback, loopback);
  PeerSocket first(loopback);
  PeerSocket second(loopback);  // the same address, another port
  SendOpening(first, loopback);
  ASSERT_TRUE(WaitUntil([&] { return listener_->PeerKnown(); }));
  SendOpening(second, loopback);
  ASSERT_TRUE(WaitUntil([&] { return agent_->counters.packets_in.load() >= 6; }));
  Look();
  ASSERT_TRUE(WaitUntil([&] { return listener_->SentCount() >= 20; }));
  Stop();
  const std::int64_t sent = listener_->SentCount();
  EXPECT_EQ(DrainUntil(first, 300, sent), sent);
  EXPECT_EQ(Drain(second, 300), 0);
  // A row per packet, with its size and sending time.
  const protocol::RawStream rows = listener_->Rows().Build(0, sent + 10, true);
  EXPECT_EQ(rows.count, sent);
  EXPECT_THAT(rows.FindColumn("size")->values, ::testing::Each(300));
  EXPECT_EQ(rows.FindColumn("seq")->values.back(), sent - 1);
}

TEST_F(TrainListenerTest, AnIpv4ProbeSeenThroughADualModeSocketIsTheProbe) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  Run(asio::ip::make_address("::"), loopback);
  PeerSocket probe(loopback);
  SendOpening(probe, loopback);
  ASSERT_TRUE(WaitUntil([&] { return listener_->PeerKnown(); }));
  Look();
  ASSERT_TRUE(WaitUntil([&] { return listener_->SentCount() >= 5; }));
  Stop();
  EXPECT_EQ(DrainUntil(probe, 300, listener_->SentCount()), listener_->SentCount());
}

TEST_F(TrainListenerTest, WithoutTheProbesAddressNoOpeningIsAccepted) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  Run(loopback, std::nullopt);
  PeerSocket probe(loopback);
  SendOpening(probe, loopback);
  ASSERT_TRUE(WaitUntil([&] { return agent_->counters.packets_in.load() >= 3; }));
  for (auto waited = 0ms; waited < TrainListener::kPeerWait; waited += TrainListener::kPeerPoll) {
    Look();
  }
  running_->RunTask().BlockingWait();
  try {
    running_->RunTask().Get();
    ADD_FAILURE() << "the listener found a peer";
  } catch (const BlockFaultException& fault) {
    EXPECT_STREQ(fault.what(), "the peer's address is unknown");
  }
  EXPECT_FALSE(listener_->PeerKnown());
  EXPECT_EQ(Drain(probe, 300), 0);
  Stop();
  EXPECT_FALSE(agent_->mux.IsRegistered(kStream));
}

TEST_F(TrainListenerTest, AFailureOfTheSenderEndsTheBlockWithIt) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  Run(loopback, loopback);
  PeerSocket probe(loopback);
  SendOpening(probe, loopback);
  ASSERT_TRUE(WaitUntil([&] { return listener_->PeerKnown(); }));
  Look();
  ASSERT_TRUE(WaitUntil([&] { return listener_->SentCount() >= 1; }));
  agent_->mux.Dispose();
  running_->RunTask().BlockingWait();
  EXPECT_THROW(running_->RunTask().Get(), corvan::core::ObjectDisposed);
  EXPECT_THROW(Stop(), corvan::core::ObjectDisposed);
}

}  // namespace
}  // namespace tessal::measurement
