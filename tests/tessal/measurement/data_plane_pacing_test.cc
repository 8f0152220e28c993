// The data-plane thread's timing loop on a manual clock: what is due leaves in one pass, in
// deadline order and one socket call per socket, and a sender's failure ends only its own pacing.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#endif

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvan/core/task.h"
#include "support/manual_time_source.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/udp_test_util.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using corvan::core::CancelSource;
using corvan::core::MonoTime;
using corvan::core::Spawn;
using test_support::Bytes;
using test_support::PeerSocket;
using test_support::WaitUntil;

const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");

// A plain UDP socket for the senders to send from.
class SendSocket {
 public:
  SendSocket() : socket_(context_, udp::v4()) {}
  corvan::core::SocketHandle Fd() { return socket_.native_handle(); }

 private:
  boost::asio::io_context context_;
  udp::socket socket_;
};

// Sends one byte, its tag, every `period`; the failures it is told to throw are its own.
class TagSender final : public IPacedSender {
 public:
  TagSender(corvan::core::SocketHandle socket, const udp::endpoint& target, char tag,
            MonoTime first, std::chrono::nanoseconds period)
      : socket_(socket),
        target_(target),
        byte_{static_cast<std::uint8_t>(tag)},
        next_(first),
        period_(period) {}

  PacedDatagram Prepare() override { return {socket_, &target_, byte_}; }
  MonoTime Sent(const boost::system::error_code& error) override {
    if (error) errors.fetch_add(1);
    if (fail_on_sent) throw std::runtime_error("sender failed");
    next_ += period_;
    return next_;
  }

  MonoTime First() const { return next_; }
  bool fail_on_sent = false;
  std::atomic<int> errors{0};

 private:
  corvan::core::SocketHandle socket_;
  udp::endpoint target_;
  std::array<std::uint8_t, 1> byte_;
  MonoTime next_;
  std::chrono::nanoseconds period_;
};

boost::asio::awaitable<void> Pace(DataPlaneThread* plane, corvan::core::ITimeSource* time,
                                  TagSender* sender, corvan::core::CancelToken token) {
  co_await plane->PaceAsync(*time, *sender, sender->First(), token);
}

std::string ReceiveTags(const PeerSocket& peer, std::size_t count) {
  std::string tags;
  for (std::size_t i = 0; i < count; ++i) {
    const auto datagram = peer.Receive();
    if (!datagram) break;
    tags.push_back(static_cast<char>(datagram->first.at(0)));
  }
  return tags;
}

TEST(DataPlanePacingTest, WhatIsDueLeavesInOnePassInDeadlineOrderOneCallPerSocket) {
  corvan::testing::ManualTimeSource time;
  DataPlaneThread plane;
  PeerSocket peer(kLoopback);
  SendSocket first_socket;
  SendSocket second_socket;
  const MonoTime start = time.MonoNow();
  // a and b share a socket; c, on its own, is due a little earlier than both.
  TagSender a(first_socket.Fd(), peer.Endpoint(), 'a', start + 1ms, 1ms);
  TagSender b(first_socket.Fd(), peer.Endpoint(), 'b', start + 1ms, 2ms);
  TagSender c(second_socket.Fd(), peer.Endpoint(), 'c', start + 1ms - 1ns, 10ms);
  c.fail_on_sent = true;
  CancelSource stop;
  auto pace_a = Spawn(plane.GetExecutor(), Pace(&plane, &time, &a, stop.Token()));
  auto pace_b = Spawn(plane.GetExecutor(), Pace(&plane, &time, &b, stop.Token()));
  auto pace_c = Spawn(plane.GetExecutor(), Pace(&plane, &time, &c, stop.Token()));
  ASSERT_TRUE(WaitUntil([&] { return plane.Pacing().senders == 3; }));
  // One wake-up stands for all three.
  time.WaitForPending(1);
  time.Advance(1ms - 2ns);
  plane.RunAndWait([] {});
  EXPECT_EQ(plane.Pacing().sends, 0);

  time.Advance(2ns);
  EXPECT_EQ(ReceiveTags(peer, 3), "cab");
  // The counters are written after the socket call returns, the datagrams may be read before.
  ASSERT_TRUE(WaitUntil([&] { return plane.Pacing().sends == 3; }));
  const DataPlaneThread::PacingSummary after_first = plane.Pacing();
  EXPECT_EQ(after_first.sends, 3);
  EXPECT_EQ(after_first.batches, 1);
  EXPECT_EQ(after_first.batched_sends, 2);
  // c's failure ends its own pacing with it, and only its own.
  EXPECT_THROW(pace_c.Get(), std::runtime_error);
  EXPECT_EQ(plane.Pacing().senders, 2);

  // 2 ms: a alone; 3 ms: both together again, b first: its deadline was queued before a's.
  time.WaitForPending(1);
  time.Advance(1ms);
  EXPECT_EQ(ReceiveTags(peer, 1), "a");
  time.WaitForPending(1);
  time.Advance(1ms);
  EXPECT_EQ(ReceiveTags(peer, 2), "ba");
  ASSERT_TRUE(WaitUntil([&] { return plane.Pacing().sends == 6; }));
  EXPECT_EQ(plane.Pacing().batches, 2);

  stop.Cancel();
  pace_a.Get();
  pace_b.Get();
  EXPECT_EQ(plane.Pacing().senders, 0);
  EXPECT_EQ(a.errors.load() + b.errors.load(), 0);
  // Nothing spins on a manual clock.
  EXPECT_EQ(plane.Pacing().spun, 0ns);
}

TEST(DataPlanePacingTest, AFailedSendIsReportedToItsSenderAndTheOthersInTheCallStillLeave) {
  corvan::testing::ManualTimeSource time;
  DataPlaneThread plane;
  PeerSocket peer(kLoopback);
  SendSocket socket;
  const MonoTime start = time.MonoNow();
  // Sent to port 0 of loopback: the kernel refuses every datagram.
  TagSender refused(socket.Fd(), udp::endpoint(kLoopback, 0), 'x', start + 1ms, 1ms);
  TagSender late(socket.Fd(), peer.Endpoint(), 'l', start + 1ms, 1h);
  CancelSource stop;
  auto pace_refused = Spawn(plane.GetExecutor(), Pace(&plane, &time, &refused, stop.Token()));
  auto pace_late = Spawn(plane.GetExecutor(), Pace(&plane, &time, &late, stop.Token()));
  // The refused one goes first in the socket's call; the kernel's refusal stops that call there.
  ASSERT_TRUE(WaitUntil([&] { return plane.Pacing().senders == 2; }));
  time.WaitForPending(1);
  time.Advance(1ms);
  EXPECT_EQ(ReceiveTags(peer, 1), "l");
  ASSERT_TRUE(WaitUntil([&] { return refused.errors.load() >= 1; }));
  stop.Cancel();
  pace_refused.Get();
  pace_late.Get();
}

TEST(DataPlanePacingTest, SendersOfOneThreadShareOneTimeSourceAndPaceOnlyOnIt) {
  corvan::testing::ManualTimeSource time;
  corvan::testing::ManualTimeSource other;
  DataPlaneThread plane;
  SendSocket socket;
  PeerSocket peer(kLoopback);
  TagSender a(socket.Fd(), peer.Endpoint(), 'a', time.MonoNow() + 1h, 1h);
  TagSender b(socket.Fd(), peer.Endpoint(), 'b', other.MonoNow() + 1h, 1h);
  CancelSource stop;
  auto pace_a = Spawn(plane.GetExecutor(), Pace(&plane, &time, &a, stop.Token()));
  ASSERT_TRUE(WaitUntil([&] { return plane.Pacing().senders == 1; }));
  auto pace_b = Spawn(plane.GetExecutor(), Pace(&plane, &other, &b, stop.Token()));
  EXPECT_THROW(pace_b.Get(), std::invalid_argument);
  stop.Cancel();
  pace_a.Get();
}

#if !defined(_WIN32)
TEST(DataPlanePacingTest, RealTimePriorityIsWhatTheThreadRunsWithWhetherGrantedOrNot) {
  DataPlaneThread plane;
  const DataPlaneThread::Scheduling scheduling = plane.RequestRealtime();
  int policy = -1;
  sched_param param{};
  plane.RunAndWait([&] { ::pthread_getschedparam(::pthread_self(), &policy, &param); });
  if (scheduling.realtime) {
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, scheduling.priority);
    EXPECT_GE(scheduling.priority, 1);
    EXPECT_LE(scheduling.priority, DataPlaneThread::kRealtimePriority);
    EXPECT_EQ(scheduling.error, 0);
  } else {
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_NE(scheduling.error, 0);
  }
}
#endif

}  // namespace
}  // namespace tessal::measurement
