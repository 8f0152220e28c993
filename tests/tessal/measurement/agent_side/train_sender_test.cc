#include "tessal/measurement/agent_side/train_sender.h"

#include <gtest/gtest.h>
#include <pthread.h>

#if !defined(_WIN32)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"
#include "support/protocol/byte_test_util.h"
#include "tessal/measurement/udp_test_util.h"
#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement {
namespace {

using Action = TrainSchedule::Action;
using Step = TrainSchedule::Step;
using protocol::SessionMac;
using protocol::UdpPacket;
using protocol::UdpPacketHeader;
using protocol::test_support::CountingKey;

constexpr std::int64_t kNs = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

SessionMac TestMac() { return SessionMac(CountingKey()); }

// ---- The schedule, as plain decisions over nanosecond timestamps.

TEST(TrainScheduleTest, DefaultRateSendsOnePacketPerMillisecond) {
  const TrainSchedule schedule(1000.0, kNs, 0, std::chrono::seconds(10));
  EXPECT_EQ(schedule.Burst(), 50u);
  EXPECT_EQ(schedule.StopAt(), 10 * kNs);
  struct Case {
    std::int64_t now;
    std::uint32_t next;
    Step step;
  } const cases[] = {
      {0, 0, {Action::Send, 1}},                  // packet 0 leaves at once
      {0, 1, {Action::Spin, 1}},                  // 1 ms ahead: spin, do not sleep
      {kMs - 1, 1, {Action::Spin, 1}},            // packet 1 never leaves before 1 ms
      {kMs, 1, {Action::Send, 2}},                // bursts of one on schedule
      {5 * kMs + kMs / 2, 3, {Action::Send, 6}},  // three overdue packets back to back
      {20 * kMs, 1, {Action::Send, 21}},          // after a 20 ms stall, 20 overdue packets
      {kNs, 0, {Action::Send, 50}},               // a long stall catches up 50 at a time
      {kNs, 50, {Action::Send, 100}},
      {10 * kNs - 1, 9999, {Action::Send, 10000}},
      {10 * kNs, 5, {Action::Stop, 5}},  // the end comes whatever is still due
      {11 * kNs, 10000, {Action::Stop, 10000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schedule.Next(c.now, c.next), c.step) << "now " << c.now << " next " << c.next;
  }
}

TEST(TrainScheduleTest, SleepsOnlyWhenMoreThanTwoMillisecondsAhead) {
  // 100 packets a second: packet 1 is due 10 ms after the start.
  const TrainSchedule schedule(100.0, kNs, 0, std::chrono::seconds(1));
  EXPECT_EQ(schedule.Burst(), 5u);
  EXPECT_EQ(schedule.Next(0, 1), (Step{Action::Sleep, 1}));
  EXPECT_EQ(schedule.Next(8 * kMs - 1, 1), (Step{Action::Sleep, 1}));
  EXPECT_EQ(schedule.Next(8 * kMs, 1), (Step{Action::Spin, 1}));
  EXPECT_EQ(schedule.Next(10 * kMs, 1), (Step{Action::Send, 2}));
}

TEST(TrainScheduleTest, BurstIsAtLeastOnePacket) {
  const TrainSchedule slow(10.0, kNs, 0, std::chrono::seconds(10));
  EXPECT_EQ(slow.Burst(), 1u);
  EXPECT_EQ(slow.Next(5 * kNs, 3), (Step{Action::Send, 4}));
  const TrainSchedule fast(625'000.0, kNs, 0, std::chrono::seconds(1));
  EXPECT_EQ(fast.Burst(), 31'250u);
}

TEST(TrainScheduleTest, CountsFromItsStartOnAnyCounter) {
  // A 10 MHz counter that started long ago.
  const std::int64_t start = 123'456'789'000;
  const TrainSchedule schedule(1000.0, 10'000'000, start, std::chrono::milliseconds(1500));
  EXPECT_EQ(schedule.StopAt(), start + 15'000'000);
  EXPECT_EQ(schedule.Next(start + 10'000, 1), (Step{Action::Send, 2}));
  EXPECT_EQ(schedule.Next(start + 9'999, 1), (Step{Action::Spin, 1}));
}

TEST(TrainScheduleTest, NoPacketEverLeavesBeforeItsTime) {
  const double rate = 3333.0;
  const TrainSchedule schedule(rate, kNs, 0, std::chrono::seconds(2));
  std::uint32_t next = 0;
  // Irregular look-ups, as a loop that is sometimes late would make them.
  for (std::int64_t now = 0; now < 2 * kNs; now += 7 * (now % 5 == 0 ? 4'000'000 : 30'011)) {
    const Step step = schedule.Next(now, next);
    if (step.action != Action::Send) continue;
    ASSERT_LE(step.until - next, schedule.Burst());
    const double last_due = static_cast<double>(step.until - 1) / rate;
    ASSERT_LE(last_due, static_cast<double>(now) / kNs + 1e-12) << "packet " << step.until - 1;
    next = step.until;
  }
  EXPECT_GT(next, 6000u);
}

// ---- The sending loop, driven by a counter the test controls.

// Records every datagram with the test clock's time at which it was handed over.
class RecordingPort final : public ITrainPort {
 public:
  explicit RecordingPort(const std::int64_t& clock) : clock_(clock) {}
  bool Send(std::span<const std::uint8_t> packet, const corvan::core::CancelToken&) override {
    UdpPacketHeader header;
    EXPECT_TRUE(UdpPacket::TryParse(packet, header));
    SessionMac mac = TestMac();
    EXPECT_TRUE(UdpPacket::Verify(packet, mac));
    sent.push_back({header, clock_, packet.size()});
    return !drop_seq.contains(header.seq);
  }
  struct Sent {
    UdpPacketHeader header;
    std::int64_t at;
    std::size_t size;
  };
  std::vector<Sent> sent;
  std::set<std::uint32_t> drop_seq;

 private:
  const std::int64_t& clock_;
};

// A counter that moves 10 µs on every reading, and jumps once when told.
struct SteppingCounter {
  std::int64_t now = 5 * kNs;
  std::int64_t reads = 0;
  std::int64_t stall_at_read = -1;
  std::int64_t stall = 0;
  PacingClock Clock() {
    return PacingClock{[this] {
                         if (reads++ == stall_at_read) now += stall;
                         now += 10'000;
                         return now;
                       },
                       kNs};
  }
};

TEST(TrainSenderTest, SendsEveryPacketOnScheduleAndStallsCatchUpInOneBurst) {
  SteppingCounter counter;
  counter.stall_at_read = 2000;  // about 20 ms into the train
  counter.stall = 20 * kMs;
  RecordingPort port(counter.now);
  std::vector<std::pair<std::uint32_t, std::int64_t>> rows;
  std::int64_t sent_us = 1000;
  const TrainPlan plan{1000.0, 200, std::chrono::milliseconds(100), 0x1122334455667788ULL, 42};
  TrainSender sender(
      plan, TestMac(), port, [&] { return sent_us++; },
      [&](std::uint32_t seq, std::int64_t t) { rows.emplace_back(seq, t); }, counter.Clock());
  sender.Run(corvan::core::CancelToken::None());

  const std::int64_t start = 5 * kNs + 10'000;
  ASSERT_EQ(port.sent.size(), 100u);
  EXPECT_EQ(sender.SentCount(), 100);
  std::size_t longest_run = 1;
  std::size_t run = 1;
  for (std::size_t n = 0; n < port.sent.size(); ++n) {
    const RecordingPort::Sent& s = port.sent[n];
    EXPECT_EQ(s.header.type, UdpPacket::kTypeTrain);
    EXPECT_EQ(s.header.session_id, 0x1122334455667788ULL);
    EXPECT_EQ(s.header.stream_id, 42u);
    EXPECT_EQ(s.header.seq, n);
    EXPECT_EQ(s.size, 200u);
    EXPECT_EQ(rows[n], (std::pair<std::uint32_t, std::int64_t>(s.header.seq, s.header.sent_us)));
    // Never early: packet n leaves at or after n ms.
    EXPECT_GE(s.at - start, static_cast<std::int64_t>(n) * kMs) << "packet " << n;
    if (n > 0) {
      run = s.at == port.sent[n - 1].at ? run + 1 : 1;
      longest_run = std::max(longest_run, run);
    }
  }
  // On schedule one at a time, except the packets that the stall made overdue.
  EXPECT_GE(longest_run, 20u);
  EXPECT_LE(longest_run, 21u);
}

TEST(TrainSenderTest, ABurstNeverExceedsFiftyMillisecondsOfPackets) {
  SteppingCounter counter;
  counter.stall_at_read = 3;
  counter.stall = 300 * kMs;
  RecordingPort port(counter.now);
  const TrainPlan plan{1000.0, 200, std::chrono::milliseconds(400), 7, 9};
  TrainSender sender(
      plan, TestMac(), port, [] { return 0; }, nullptr, counter.Clock());
  sender.Run(corvan::core::CancelToken::None());
  std::map<std::int64_t, std::size_t> per_instant;
  for (const auto& s : port.sent) ++per_instant[s.at];
  std::size_t largest = 0;
  for (const auto& [at, count] : per_instant) largest = std::max(largest, count);
  EXPECT_EQ(largest, 50u);
  EXPECT_EQ(port.sent.size(), 400u);
}

TEST(TrainSenderTest, CountsOnlyWhatTheSocketTook) {
  SteppingCounter counter;
  RecordingPort port(counter.now);
  port.drop_seq = {3, 4, 9};
  std::vector<std::uint32_t> recorded;
  const TrainPlan plan{1000.0, 64, std::chrono::milliseconds(10), 7, 9};
  TrainSender sender(
      plan, TestMac(), port, [] { return 0; },
      [&](std::uint32_t seq, std::int64_t) { recorded.push_back(seq); }, counter.Clock());
  sender.Run(corvan::core::CancelToken::None());
  EXPECT_EQ(port.sent.size(), 10u);
  EXPECT_EQ(sender.SentCount(), 7);
  EXPECT_EQ(recorded, (std::vector<std::uint32_t>{0, 1, 2, 5, 6, 7, 8}));
}

TEST(TrainSenderTest, ACancelledTokenSendsNothing) {
  SteppingCounter counter;
  RecordingPort port(counter.now);
  corvan::core::CancelSource stop;
  stop.Cancel();
  const TrainPlan plan{1000.0, 64, std::chrono::seconds(10), 7, 9};
  TrainSender sender(
      plan, TestMac(), port, [] { return 0; }, nullptr, counter.Clock());
  sender.Run(stop.Token());
  EXPECT_TRUE(port.sent.empty());
  EXPECT_EQ(sender.SentCount(), 0);
}

// A port that cancels the train once it has taken `limit` packets.
class CancellingPort final : public ITrainPort {
 public:
  CancellingPort(corvan::core::CancelSource& stop, std::size_t limit)
      : stop_(stop), limit_(limit) {}
  bool Send(std::span<const std::uint8_t>, const corvan::core::CancelToken&) override {
    if (++taken == limit_) stop_.Cancel();
    return true;
  }
  std::size_t taken = 0;

 private:
  corvan::core::CancelSource& stop_;
  std::size_t limit_;
};

TEST(TrainSenderTest, CancellationStopsTheTrainBetweenBursts) {
  SteppingCounter counter;
  corvan::core::CancelSource stop;
  CancellingPort port(stop, 5);
  const TrainPlan plan{1000.0, 64, std::chrono::seconds(10), 7, 9};
  TrainSender sender(
      plan, TestMac(), port, [] { return 0; }, nullptr, counter.Clock());
  sender.Run(stop.Token());
  EXPECT_EQ(port.taken, 5u);
}

TEST(TrainSenderTest, CancellationDuringTheWaitAheadOfScheduleFailsAsCancelled) {
  // 10 packets a second on a counter that stands still: after packet 0 the sender waits.
  corvan::core::CancelSource stop;
  CancellingPort port(stop, 1);
  const TrainPlan plan{10.0, 64, std::chrono::seconds(10), 7, 9};
  PacingClock still{[] { return std::int64_t{0}; }, kNs};
  TrainSender sender(
      plan, TestMac(), port, [] { return 0; }, nullptr, still);
  // The first send cancels; whether the loop sees it before or during its wait, the train ends
  // at once with no further packet.
  try {
    sender.Run(stop.Token());
  } catch (const corvan::core::OperationCanceled&) {
  }
  EXPECT_EQ(port.taken, 1u);
}

// ---- The socket port (Linux: a socketpair whose buffer is filled on purpose).
#if !defined(_WIN32)

struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
};

TEST(SocketTrainPortTest, AFullSocketBufferIsWaitedOutAndTheSendRetried) {
  SocketPair pair;
  std::vector<std::uint8_t> packet(200, 0xab);
  // Fill the peer's queue until the socket refuses more.
  int queued = 0;
  while (::send(pair.a, packet.data(), packet.size(), MSG_DONTWAIT) >= 0) ++queued;
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_GT(queued, 0);

  SocketTrainPort port(pair.a);
  std::vector<std::uint8_t> last(200, 0xcd);
  std::atomic<bool> taken{false};
  std::thread sender([&] { taken = port.Send(last, corvan::core::CancelToken::None()); });
  // Drain everything, blocking, until the retried datagram has come through.
  std::vector<std::uint8_t> in(256);
  int received = 0;
  for (;;) {
    const ssize_t n = ::recv(pair.b, in.data(), in.size(), 0);
    if (n < 0) {
      pollfd readable{pair.b, POLLIN, 0};
      ::poll(&readable, 1, -1);
      continue;
    }
    ++received;
    if (in[0] == 0xcd) break;
  }
  sender.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(received, queued + 1);
  EXPECT_FALSE(port.LastError());
}

TEST(SocketTrainPortTest, AFullBufferGivesUpOnlyOnCancellation) {
  SocketPair pair;
  std::vector<std::uint8_t> packet(200, 0xab);
  while (::send(pair.a, packet.data(), packet.size(), MSG_DONTWAIT) >= 0) {
  }
  corvan::core::CancelSource stop;
  stop.Cancel();
  SocketTrainPort port(pair.a);
  EXPECT_FALSE(port.Send(packet, stop.Token()));
}

TEST(SocketTrainPortTest, AHardErrorLosesThePacket) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Port 0 is refused by the kernel.
  SocketTrainPort port(fd, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::uint8_t> packet(64);
  EXPECT_FALSE(port.Send(packet, corvan::core::CancelToken::None()));
  EXPECT_EQ(port.LastError(), std::errc::invalid_argument);
  ::close(fd);
}

TEST(SocketTrainPortTest, ABatchLeavesInOrderAndAFullBufferIsWaitedOut) {
  SocketPair pair;
  std::vector<std::uint8_t> filler(200, 0xab);
  int queued = 0;
  while (::send(pair.a, filler.data(), filler.size(), MSG_DONTWAIT) >= 0) ++queued;

  // More datagrams than one system call carries, into a buffer that is full to begin with.
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 150; ++i) packets.emplace_back(200, static_cast<std::uint8_t>(i));
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  bool taken[150] = {};
  SocketTrainPort port(pair.a);
  std::thread sender([&] { port.SendBatch(views, taken, corvan::core::CancelToken::None()); });
  std::vector<std::uint8_t> in(256);
  std::vector<int> order;
  while (order.size() < packets.size()) {
    const ssize_t n = ::recv(pair.b, in.data(), in.size(), 0);
    if (n < 0) {
      pollfd readable{pair.b, POLLIN, 0};
      ::poll(&readable, 1, -1);
      continue;
    }
    if (queued > 0) {
      --queued;  // the filler goes first
      continue;
    }
    order.push_back(in[0]);
  }
  sender.join();
  std::vector<int> expected(150);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(std::all_of(std::begin(taken), std::end(taken), [](bool t) { return t; }));
}

TEST(SocketTrainPortTest, ABatchToANonsenseAddressIsLostWhole) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  SocketTrainPort port(fd, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::uint8_t> packet(64);
  std::vector<std::span<const std::uint8_t>> views(70, packet);
  bool taken[70];
  std::fill(std::begin(taken), std::end(taken), true);
  port.SendBatch(views, taken, corvan::core::CancelToken::None());
  EXPECT_TRUE(std::none_of(std::begin(taken), std::end(taken), [](bool t) { return t; }));
  EXPECT_EQ(port.LastError(), std::errc::invalid_argument);
  ::close(fd);
}

#endif

// ---- The whole train on real loopback.

class TrainOnLoopbackTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TrainOnLoopbackTest, EveryPacketArrivesInOrderAndVerifies) {
  namespace ip = boost::asio::ip;
  const ip::address loopback = ip::make_address(GetParam());
  test_support::PeerSocket receiver(loopback);
  boost::asio::io_context context;
  ip::udp::socket sending(context, ip::udp::endpoint(loopback, 0));
  SocketTrainPort port(sending.native_handle(), receiver.Endpoint());
  const TrainPlan plan{20'000.0, 1250, std::chrono::milliseconds(50), 99, 5};
  TrainSender sender(
      plan, TestMac(), port, [] { return 0; }, nullptr);
  std::thread train = StartTrainThread([&] { sender.Run(corvan::core::CancelToken::None()); });
  train.join();

  const std::int64_t sent = sender.SentCount();
  EXPECT_GT(sent, 0);
  EXPECT_LE(sent, 1001);
  SessionMac mac = TestMac();
  std::int64_t received = 0;
  // A datagram handed to the loopback may reach its socket a moment after the send returned.
  while (received < sent) {
    const auto datagram = receiver.Receive();
    if (!datagram) break;
    UdpPacketHeader header;
    ASSERT_TRUE(UdpPacket::TryParse(datagram->first, header));
    ASSERT_TRUE(UdpPacket::Verify(datagram->first, mac));
    EXPECT_EQ(datagram->first.size(), 1250u);
    EXPECT_EQ(header.seq, received);
    ++received;
  }
  EXPECT_EQ(received, sent);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TrainOnLoopbackTest, ::testing::Values("127.0.0.1", "::1"));

TEST(TrainThreadTest, RunsUnderItsName) {
#if defined(_WIN32)
  GTEST_SKIP() << "under wine the thread name reads back empty";
#endif
  char name[16] = {};
  std::thread thread = StartTrainThread([&] { ::pthread_getname_np(::pthread_self(), name, 16); });
  thread.join();
  EXPECT_STREQ(name, "udp-train");
}

}  // namespace
}  // namespace tessal::measurement
