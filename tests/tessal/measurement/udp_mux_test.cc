/*
 * Checks a UDP multiplexer over real loopback sockets: which datagrams reach a stream's handler,
 * which are dropped and under what counter, and how a run ends. The usual path starts the receive
 * loops on a data-plane thread, sends a signed packet from a peer socket on the test thread, and
 * pops what the handler copied into a queue. Counters and deliveries change on the other thread,
 * so the tests wait for one of them before they check the rest. The limiter for receive failures
 * is tested apart, with plain numbers for time.
 */
#include "tessal/measurement/udp_mux.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "corvan/core/errors.h"
#include "support/emulation.h"
#include "support/manual_time_source.h"
#include "tessal/measurement/udp_test_util.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using protocol::UdpPacket;
using protocol::UdpPacketHeader;
using test_support::Bytes;
using test_support::DeliveryQueue;
using test_support::MakePacket;
using test_support::MuxHarness;
using test_support::PeerSocket;
using test_support::WaitUntil;

constexpr std::uint32_t kStream = 42;

// The session id comes from the harness, so the header passes its session lookup. The last value
// is fixed, which lets a test build the same header twice and compare it whole with the one
// delivered.
UdpPacketHeader Request(const MuxHarness& harness, std::uint32_t seq = 1,
                        std::uint32_t stream = kStream) {
  return {UdpPacket::kTypeEchoRequest, harness.session->id, stream, seq, 123456789};
}

const auto kLoopback4 = make_address("127.0.0.1");
const auto kLoopback6 = make_address("::1");

TEST(UdpMuxTest, NoPortsBindsOneEphemeralSocket) {
  MuxHarness harness(kLoopback4);
  EXPECT_TRUE(harness.mux.BoundPorts().empty());
  harness.mux.Bind();
  EXPECT_EQ(harness.mux.Ports(), std::vector<std::int32_t>{0});
  ASSERT_EQ(harness.mux.BoundPorts().size(), 1u);
  EXPECT_NE(harness.mux.BoundPorts().front(), 0);
  EXPECT_EQ(harness.mux.NativeHandles().size(), 1u);
}

TEST(UdpMuxTest, BindsOneSocketPerPortInOrderWithLargeBuffers) {
  PeerSocket occupant(kLoopback4);
  const std::uint16_t taken = occupant.Endpoint().port();
  MuxHarness harness(kLoopback4, corvan::core::SystemTimeSource::Instance(), nullptr, {0, 0});
  harness.mux.Bind();
  const auto handles = harness.mux.NativeHandles();
  ASSERT_EQ(handles.size(), 2u);
#if !defined(_WIN32)
  for (const int fd : handles) {
    // The result of getsockopt is not looked at; starting from 0 makes a failed call fail the size
    // check below.
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
    // The kernel caps the request at its maximum and doubles what it grants.
    EXPECT_GE(size, 2 * 212992);
  }
#endif
  // Port 0 comes first in the list and binds; the taken port comes second and throws. The occupant
  // is still open at this point, which is what keeps its port taken.
  MuxHarness clash(kLoopback4, corvan::core::SystemTimeSource::Instance(), nullptr,
                   {0, static_cast<std::int32_t>(taken)});
  EXPECT_THROW(clash.mux.Bind(), corvan::core::SocketError);
  // The socket bound before the failure stays, the failing one is not listed.
  EXPECT_EQ(clash.mux.BoundPorts().size(), 1u);
}

TEST(UdpMuxTest, DeliversAVerifiedDatagramWithItsSenderAndReceiveTime) {
  for (const auto& address : {kLoopback4, kLoopback6}) {
    SCOPED_TRACE(address.to_string());
    MuxHarness harness(address);
    DeliveryQueue seen;
    // Keep the returned registration in a variable: the stream has this handler only while it
    // lives. Declared after the queue, it is also destroyed before the queue that its handler
    // points to.
    auto registration = harness.mux.Register(kStream, seen.Handler());
    harness.Start();
    PeerSocket peer(address);
    const std::int64_t before = harness.clock.NowUs();
    const Bytes packet = MakePacket(64, Request(harness, 9), *harness.session);
    peer.SendTo(harness.Target(address), packet);
    const auto delivery = seen.Pop();
    ASSERT_TRUE(delivery);
    EXPECT_EQ(delivery->packet, packet);
    EXPECT_EQ(delivery->header, Request(harness, 9));
    EXPECT_EQ(delivery->remote, peer.Endpoint());
    EXPECT_EQ(delivery->session_id, harness.session->id);
    EXPECT_GE(delivery->received_us, before);
    EXPECT_EQ(harness.counters.packets_in.load(), 1);
    EXPECT_EQ(harness.counters.dropped_invalid.load(), 0);
  }
}

TEST(UdpMuxTest, DualModeSocketReceivesFromIpv4SendersAndSendsBackToThem) {
  MuxHarness harness(make_address("::"));
  DeliveryQueue seen;
  auto registration = harness.mux.Register(kStream, seen.Handler());
  harness.Start();
  PeerSocket peer(kLoopback4);
  peer.SendTo(harness.Target(kLoopback4), MakePacket(64, Request(harness), *harness.session));
  const auto delivery = seen.Pop();
  ASSERT_TRUE(delivery);
  EXPECT_TRUE(delivery->remote.address().is_v6());
  EXPECT_TRUE(delivery->remote.address().to_v6().is_v4_mapped());
  // A plain IPv4 target is reached through its mapped form.
  const Bytes packet = MakePacket(80, Request(harness), *harness.session);
  // Send returns an error code, so false means success. This packet has 80 bytes where the first
  // had 64, so the two cannot be confused.
  EXPECT_FALSE(harness.mux.Send(peer.Endpoint(), packet));
  const auto received = peer.Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, packet);
  EXPECT_EQ(harness.counters.packets_out.load(), 1);
}

struct BadDatagram {
  const char* name;
  std::function<Bytes(const MuxHarness&)> make;
};

TEST(UdpMuxTest, DropsEveryDatagramThatFailsACheckAsInvalid) {
  const std::vector<BadDatagram> cases = {
      {"43 bytes",
       [](const MuxHarness& h) {
         // The reply test shows that 44 bytes are accepted, so 43 is the first length below the
         // limit.
         Bytes p = MakePacket(44, Request(h), *h.session);
         p.pop_back();
         return p;
       }},
      {"1473 bytes",
       [](const MuxHarness& h) {
         Bytes p = MakePacket(1472, Request(h), *h.session);
         p.push_back(0);
         return p;
       }},
      {"wrong magic",
       [](const MuxHarness& h) {
         Bytes p = MakePacket(64, Request(h), *h.session);
         p[0] ^= 1;
         return p;
       }},
      {"version 2",
       [](const MuxHarness& h) {
         Bytes p = MakePacket(64, Request(h), *h.session);
         p[2] = 2;
         return p;
       }},
      {"type 0",
       [](const MuxHarness& h) {
         UdpPacketHeader header = Request(h);
         // The type is changed before the packet is signed, so the tag matches and the type alone
         // causes the drop.
         header.type = 0;
         return MakePacket(64, header, *h.session);
       }},
      {"type 4",
       [](const MuxHarness& h) {
         UdpPacketHeader header = Request(h);
         header.type = 4;
         return MakePacket(64, header, *h.session);
       }},
      {"unregistered stream",
       [](const MuxHarness& h) { return MakePacket(64, Request(h, 1, kStream + 1), *h.session); }},
      {"unknown session",
       [](const MuxHarness& h) {
         UdpPacketHeader header = Request(h);
         // The tag is still made with the session's real key, so it is the lookup of the id that
         // fails.
         header.session_id += 1;
         return MakePacket(64, header, *h.session);
       }},
      {"one wrong tag byte",
       [](const MuxHarness& h) {
         Bytes p = MakePacket(64, Request(h), *h.session);
         p.back() ^= 0x80;
         return p;
       }},
      {"signed with another key",
       [](const MuxHarness& h) {
         // Same session id, but a key made from 99 instead of the default 7: the session is found,
         // and then the tag does not match.
         return MakePacket(64, Request(h), *test_support::MakeSession(h.session->id, 99));
       }},
  };
  MuxHarness harness(kLoopback4);
  DeliveryQueue seen;
  auto registration = harness.mux.Register(kStream, seen.Handler());
  harness.Start();
  PeerSocket peer(kLoopback4);
  std::int64_t sent = 0;
  // One datagram at a time, each waited for before the next is sent, so a count that does not move
  // is reported under the name of its case. Dropped datagrams still count as arrivals, which is
  // why both counters equal the number sent.
  for (const BadDatagram& bad : cases) {
    SCOPED_TRACE(bad.name);
    peer.SendTo(harness.Target(kLoopback4), bad.make(harness));
    ++sent;
    // The drop is counted after the arrival: wait for the drop itself.
    ASSERT_TRUE(WaitUntil([&] { return harness.counters.dropped_invalid.load() == sent; }))
        << "dropped " << harness.counters.dropped_invalid.load() << " of " << sent;
    EXPECT_EQ(harness.counters.packets_in.load(), sent);
  }
  // A valid datagram after them all is the first one the handler sees.
  peer.SendTo(harness.Target(kLoopback4), MakePacket(64, Request(harness, 77), *harness.session));
  const auto delivery = seen.Pop();
  ASSERT_TRUE(delivery);
  // The bad datagrams carry seq 1, so a first delivery of 77 with an empty queue after it shows
  // that none of them got through.
  EXPECT_EQ(delivery->header.seq, 77u);
  EXPECT_EQ(seen.Size(), 0u);
  EXPECT_EQ(harness.counters.dropped_rate_limited.load(), 0);
}

// Gives the same verdict whatever the datagram holds. The seq is atomic because the receive loop's
// thread writes it and the test thread reads it; it proves that admission was asked even when the
// datagram is then dropped.
class FixedAdmission final : public IAdmission {
 public:
  explicit FixedAdmission(std::int32_t verdict) : verdict_(verdict) {}
  std::int32_t AdmitUdp(const DataSession&, const UdpPacketHeader& header,
                        const boost::asio::ip::udp::endpoint&, std::int64_t) override {
    last_seq.store(header.seq);
    return verdict_;
  }
  bool AdmitTcp(const void*, std::int32_t, std::int64_t) override { return true; }
  std::atomic<std::uint32_t> last_seq{0};

 private:
  std::int32_t verdict_;
};

// Verdict 1 drops the datagram as invalid and 2 drops it as rate limited. 0 lets it through, and
// so do 5 and -1: a verdict without a drop rule of its own means delivery.
TEST(UdpMuxTest, AdmissionVerdictsDropOrDeliver) {
  struct Case {
    std::int32_t verdict;
    bool delivered;
    std::int64_t invalid;
    std::int64_t rate_limited;
  };
  for (const Case& c : {Case{0, true, 0, 0}, Case{1, false, 1, 0}, Case{2, false, 0, 1},
                        Case{5, true, 0, 0}, Case{-1, true, 0, 0}}) {
    SCOPED_TRACE(c.verdict);
    FixedAdmission admission(c.verdict);
    MuxHarness harness(kLoopback4, corvan::core::SystemTimeSource::Instance(), &admission);
    DeliveryQueue seen;
    auto registration = harness.mux.Register(kStream, seen.Handler());
    harness.Start();
    PeerSocket peer(kLoopback4);
    peer.SendTo(harness.Target(kLoopback4), MakePacket(64, Request(harness, 5), *harness.session));
    ASSERT_TRUE(WaitUntil([&] { return harness.counters.packets_in.load() == 1; }));
    if (c.delivered) {
      ASSERT_TRUE(seen.Pop());
    }
    // Stop waits for the receive loop to end, so the counters and the queue hold still during the
    // checks. A delivered datagram was popped above, which is why the queue must be empty in every
    // case.
    harness.Stop();
    EXPECT_EQ(admission.last_seq.load(), 5u);
    EXPECT_EQ(seen.Size(), 0u);
    EXPECT_EQ(harness.counters.dropped_invalid.load(), c.invalid);
    EXPECT_EQ(harness.counters.dropped_rate_limited.load(), c.rate_limited);
  }
}

TEST(UdpMuxTest, ReplyChangesOnlyTheTypeAndTheTag) {
  for (const std::size_t size : {std::size_t{44}, std::size_t{1400}}) {
    SCOPED_TRACE(size);
    MuxHarness harness(kLoopback4);
    std::atomic<int> reply_result{-1};
    auto registration = harness.mux.Register(kStream, [&](UdpDelivery& delivery) {
      reply_result.store(delivery.Reply(UdpPacket::kTypeEchoReply) ? 1 : 0);
    });
    harness.Start();
    PeerSocket peer(kLoopback4);
    const Bytes request = MakePacket(size, Request(harness, 3), *harness.session);
    peer.SendTo(harness.Target(kLoopback4), request);
    const auto reply = peer.Receive();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->first.size(), size);
    EXPECT_EQ(reply->second.port(), harness.mux.BoundPorts().front());
    for (std::size_t i = 0; i < size - UdpPacket::kTagSize; ++i) {
      if (i == 3) continue;
      EXPECT_EQ(reply->first[i], request[i]) << "byte " << i;
    }
    EXPECT_EQ(reply->first[3], UdpPacket::kTypeEchoReply);
    // Verifying with the session key shows that the tag was made anew: the old one belongs to the
    // packet with the request type.
    protocol::SessionMac mac(harness.session->key);
    EXPECT_TRUE(UdpPacket::Verify(reply->first, mac));
    // The peer can have the reply before the handler has stored its result, so wait for it. A
    // value of 0 means that Reply has returned without an error, and packets_out can then be read.
    ASSERT_TRUE(WaitUntil([&] { return reply_result.load() == 0; }));
    EXPECT_EQ(harness.counters.packets_out.load(), 1);
  }
}

// Several registrations may exist for one stream, and the newest one still live gets the
// datagrams. Of the four sends, seq 1 goes to second, 2 to first, 3 to second again, and 4 finds
// no handler and is dropped.
TEST(UdpMuxTest, NewestLiveRegistrationReceivesAndAnEndedOneGivesTheStreamBack) {
  MuxHarness harness(kLoopback4);
  DeliveryQueue first;
  DeliveryQueue second;
  harness.Start();
  PeerSocket peer(kLoopback4);
  std::uint32_t seq = 0;
  const auto send = [&] {
    peer.SendTo(harness.Target(kLoopback4),
                MakePacket(64, Request(harness, ++seq), *harness.session));
  };
  auto older = harness.mux.Register(kStream, first.Handler());
  {
    auto newer = harness.mux.Register(kStream, second.Handler());
    send();
    ASSERT_TRUE(second.Pop());
    EXPECT_EQ(first.Size(), 0u);
  }
  // The newer one ended: the older one, still live, receives again.
  send();
  ASSERT_TRUE(first.Pop());
  // The older ending while a newer one is live leaves the newer one receiving.
  auto newest = harness.mux.Register(kStream, second.Handler());
  // Ending a registration that is not the newest must remove just that one. If it cleared the
  // stream, the next datagram would be dropped and Pop would wait in vain.
  older.Reset();
  send();
  const auto delivery = second.Pop();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->header.seq, seq);
  EXPECT_TRUE(harness.mux.IsRegistered(kStream));
  newest.Reset();
  EXPECT_FALSE(harness.mux.IsRegistered(kStream));
  send();
  // The drop is counted after the arrival: wait for the drop itself.
  ASSERT_TRUE(WaitUntil([&] { return harness.counters.dropped_invalid.load() == 1; }));
  EXPECT_EQ(harness.counters.packets_in.load(), 4);
  EXPECT_EQ(first.Size() + second.Size(), 0u);
}

TEST(UdpMuxTest, CancellingEndsRunWithoutErrorAndSoDoesReleasingTheSockets) {
  {
    MuxHarness harness(kLoopback6);
    harness.Start();
    EXPECT_NO_THROW(harness.Stop());
  }
  {
    MuxHarness harness(kLoopback4, corvan::core::SystemTimeSource::Instance(), nullptr, {0, 0});
    harness.Start();
    // The token is not cancelled here: releasing the sockets must be enough to end the loops of
    // both ports.
    harness.mux.Dispose();
    EXPECT_NO_THROW(harness.run.Get());
    const Bytes packet = MakePacket(64, Request(harness), *harness.session);
    // Target still reads the first entry of BoundPorts(), so the port list has to outlast Dispose
    // for this line to reach Send.
    EXPECT_THROW(harness.mux.Send(harness.Target(kLoopback4), packet),
                 corvan::core::ObjectDisposed);
  }
}

TEST(UdpMuxTest, SendBeforeBindIsOutOfRangeAndASendErrorIsReturnedNotCounted) {
  MuxHarness harness(kLoopback4);
  const Bytes packet = MakePacket(64, Request(harness), *harness.session);
  const boost::asio::ip::udp::endpoint nowhere(kLoopback4, 0);
  EXPECT_THROW(harness.mux.Send(nowhere, packet), std::out_of_range);
  harness.Start();
  // Port 0 cannot be sent to.
  EXPECT_EQ(harness.mux.Send(nowhere, packet), std::errc::invalid_argument);
  EXPECT_EQ(harness.counters.packets_out.load(), 0);
}

TEST(UdpMuxTest, AHandlerFailureEndsRunWithThatFailure) {
  MuxHarness harness(kLoopback4);
  auto registration =
      harness.mux.Register(kStream, [](UdpDelivery&) { throw std::logic_error("handler broke"); });
  harness.Start();
  PeerSocket peer(kLoopback4);
  peer.SendTo(harness.Target(kLoopback4), MakePacket(64, Request(harness), *harness.session));
  // Wait for the run to end by itself. A Stop before the datagram was read could cancel the loop
  // first, and the handler would never throw.
  ASSERT_TRUE(WaitUntil([&] { return harness.run.IsDone(); }));
  // Stop marks itself done before it rethrows, so the harness destructor does not ask for the same
  // failure again.
  EXPECT_THROW(harness.Stop(), std::logic_error);
}

// Linux only: a receive error made on purpose (IP_RECVERR and the error queue). Windows reports
// port-unreachable only without SIO_UDP_CONNRESET off, which the multiplexer never leaves on.
#if !defined(_WIN32)
TEST(UdpMuxTest, AReceiveErrorIsLoggedByItsNameAndTheLoopGoesOn) {
  MuxHarness harness(kLoopback4);
  DeliveryQueue seen;
  auto registration = harness.mux.Register(kStream, seen.Handler());
  harness.Start();
  // With extended errors on, the port-unreachable answer to a datagram sent to a closed port
  // fails the socket's next receive.
  const corvan::core::SocketHandle fd = harness.mux.NativeHandles().front();
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  std::uint16_t closed_port = 0;
  {
    // The socket closes at the end of this scope, which leaves a port number that was just in use
    // and now has no receiver.
    PeerSocket gone(kLoopback4);
    closed_port = gone.Endpoint().port();
  }
  const Bytes packet = MakePacket(64, Request(harness), *harness.session);
  ASSERT_FALSE(harness.mux.Send({kLoopback4, closed_port}, packet));
  ASSERT_TRUE(WaitUntil([&] { return harness.log.Count() >= 1; }));
  // The error queue would keep the socket readable for errors; what matters is the next datagram.
  char drain[256];
  ::recv(fd, drain, sizeof drain, MSG_ERRQUEUE | MSG_DONTWAIT);
  PeerSocket peer(kLoopback4);
  peer.SendTo(harness.Target(kLoopback4), MakePacket(64, Request(harness, 8), *harness.session));
  const auto delivery = seen.Pop();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->header.seq, 8u);
  const auto lines = harness.log.WithMessage("udp receive failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, corvan::core::NodeLogLevel::Warn);
  EXPECT_EQ(lines[0].Field("err"), "ECONNREFUSED");
}
#endif

TEST(UdpReceiveFailuresTest, LogsAtMostOnceASecondAndPausesFromTheSecondFailureInARow) {
  using Action = UdpReceiveFailures::Action;
  // Times are in microseconds and passed in, so no clock is needed. The first flag of an Action
  // says whether to log, the second whether to pause.
  UdpReceiveFailures failures;
  EXPECT_EQ(failures.OnFailure(0), (Action{true, false}));
  EXPECT_EQ(failures.OnFailure(10'000), (Action{false, true}));
  // This is one microsecond short of a second after the line logged at 0; 1'000'000 is the first
  // moment a new line is due.
  EXPECT_EQ(failures.OnFailure(999'999), (Action{false, true}));
  EXPECT_EQ(failures.OnFailure(1'000'000), (Action{true, true}));
  failures.OnSuccess();
  // A success ends the run of failures but not the log's quiet second.
  EXPECT_EQ(failures.OnFailure(1'500'000), (Action{false, false}));
  // A full second has passed since the line at 1'000'000, so the log is due again. This is also
  // the second failure since the success, after the one at 1'500'000, so the pause is back.
  EXPECT_EQ(failures.OnFailure(2'000'000), (Action{true, true}));
}

TEST(UdpMuxTest, ReceiveTimesComeFromTheMultiplexersClock) {
  corvan::testing::ManualTimeSource time;
  MuxHarness harness(kLoopback4, time);
  DeliveryQueue seen;
  auto registration = harness.mux.Register(kStream, seen.Handler());
  harness.Start();
  time.Advance(5s);
  // Manual time moves only when told to, so the receive time can be compared for equality, where
  // the system clock allows no more than bounds.
  const std::int64_t expected = harness.clock.NowUs();
  PeerSocket peer(kLoopback4);
  peer.SendTo(harness.Target(kLoopback4), MakePacket(64, Request(harness), *harness.session));
  const auto delivery = seen.Pop();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->received_us, expected);
}

}  // namespace
}  // namespace tessal::measurement

namespace tessal::measurement {
namespace {

TEST(UdpMuxTest, OnTheSystemClockAReceiveTimeIsWhenTheKernelGotTheDatagram) {
  if (const auto reason = corvan::testing::KernelStampsUnavailable()) GTEST_SKIP() << *reason;
  MuxHarness harness(kLoopback4);
  DeliveryQueue seen;
  auto registration = harness.mux.Register(kStream, seen.Handler());
  harness.Start();
  PeerSocket peer(kLoopback4);
  const Bytes packet = MakePacket(64, Request(harness), *harness.session);
  std::int64_t before = 0;
  std::int64_t stall_end = 0;
  // The datagram arrives while the thread is held up; the loop reads it only afterwards.
  harness.plane.RunAndWait([&] {
    // This runs on the multiplexer's thread, so its loop cannot read the datagram until the sleep
    // is over. Both times are written there and read by the test only after RunAndWait has
    // returned.
    before = harness.clock.NowUs();
    peer.SendTo(harness.Target(kLoopback4), packet);
    std::this_thread::sleep_for(50ms);
    stall_end = harness.clock.NowUs();
  });
  const auto delivery = seen.Pop();
  ASSERT_TRUE(delivery);
  // Loopback delivers within the send call; a read-time stamp would be at or after the stall.
  EXPECT_GE(delivery->received_us, before);
  EXPECT_LT(delivery->received_us, stall_end);
}

}  // namespace
}  // namespace tessal::measurement
