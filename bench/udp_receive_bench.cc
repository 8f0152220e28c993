// The receive path of the UDP multiplexer: verified datagrams per second and heap allocations per
// datagram, first through Dispatch alone on one thread (parse, handler lookup, session, tag,
// handler), then through a receive loop on the data-plane thread fed over loopback by a sender
// thread that sends in batches.
//
// A bare recvmmsg loop on the same machine, in the same run, is the floor the loop is compared
// with, per CPU-second of the receiving thread.
//
//   tessal_udp_receive_bench [seconds per case, default 3]
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "corvan/core/log.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/data_session.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/measurement/udp_mux.h"
#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement {
namespace {

using boost::asio::ip::udp;

class QuietLog final : public corvan::core::INodeLog {
 public:
  void Log(corvan::core::NodeLogLevel, std::string_view,
           std::span<const corvan::core::LogField>) noexcept override {}
};

// Members are initialised in declaration order, not in the order of the constructor's list:
// session must stand before sessions, and mux, which is built from plane, sessions, clock,
// counters and log, must stay last. Destruction runs the other way, so mux goes before everything
// it was given.
struct Setup {
  Setup()
      : clock(corvan::core::SystemTimeSource::Instance()),
        session(std::make_shared<const DataSession>(
            DataSession{std::vector<std::uint8_t>(32, 0x5a), 0x0102030405060708ULL})),
        sessions(session),
        mux(plane, sessions, nullptr, clock, counters, log,
            boost::asio::ip::make_address("127.0.0.1")) {}

  // Builds a datagram of exactly size bytes, tagged with the key of the session that mux looks up.
  // The 7 must equal the number passed to Register, or the datagrams will not reach the counting
  // handler.
  std::vector<std::uint8_t> Packet(std::size_t size, std::uint32_t seq) const {
    std::vector<std::uint8_t> packet(size);
    protocol::SessionMac mac(session->key);
    protocol::UdpPacket::Write(packet, {3, session->id, 7, seq, 1234}, mac);
    return packet;
  }

  DataPlaneThread plane;
  MonoClock clock;
  QuietLog log;
  DataPlaneCounters counters;
  std::shared_ptr<const DataSession> session;
  SingleSession sessions;
  UdpMux mux;
};

// Times Dispatch by handing it one prebuilt datagram over and over on the plane's thread. RunAsync
// is never started here, so the socket layer and the kernel stay out of the figures.
void DispatchOnly(double seconds, std::size_t size) {
  Setup setup;
  setup.mux.Bind();
  std::uint64_t handled = 0;
  // Declared after handled, so it is destroyed first and the counter outlives the handler that
  // refers to it.
  auto registration = setup.mux.Register(7, [&handled](UdpDelivery&) { ++handled; });
  std::vector<std::uint8_t> packet = setup.Packet(size, 2);
  const udp::endpoint sender(boost::asio::ip::make_address("127.0.0.1"), 9);
  std::uint64_t count = 0;
  double elapsed = 0;
  std::uint64_t allocated = 0;
  // Dispatch needs a socket only to hand it to the handler.
  setup.plane.RunAndWait([&] {
    udp::socket socket(setup.plane.GetExecutor(), udp::v4());
    for (int i = 0; i < 1000; ++i) setup.mux.Dispatch(socket, packet, sender, 0);  // warm up
    // Taken after the warm-up, so memory that is set up once on first use does not count against
    // each datagram.
    const std::uint64_t before = tessal::bench::AllocationCount();
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    // The clock is read once per 1000 dispatches, which keeps its cost out of the rate. The last
    // batch can run past the deadline, so elapsed is measured afterwards instead of being taken as
    // seconds.
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 1000; ++i) setup.mux.Dispatch(socket, packet, sender, 0);
      count += 1000;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allocated = tessal::bench::AllocationCount() - before;
  });
  // The handled figure includes the 1000 warm-up datagrams and count does not: if every datagram
  // verifies, a count of 5000000 goes with 5001000 handled.
  std::printf(
      "dispatch only, %zu-byte datagrams: %.0f verified datagrams/s on one thread, %.4f "
      "allocations per datagram (handled %llu)\n",
      size, static_cast<double>(count) / elapsed,
      static_cast<double>(allocated) / static_cast<double>(count),
      static_cast<unsigned long long>(handled));
}

// Senders on their own threads that keep a receiver busy over loopback without drowning it: they
// stay a bounded number of datagrams ahead of what it has handled.
class LoopbackSenders {
 public:
  LoopbackSenders(const Setup& setup, const udp::endpoint& target, std::size_t size,
                  const std::atomic<std::uint64_t>& handled)
      : handled_(handled) {
    // Several senders, so that the receiving thread, not one sender, is what limits the rate.
    for (int i = 0; i < 3; ++i) {
      // The threads take target and size by value but setup by reference, and they read handled_
      // through a reference too, so both must outlive this object.
      threads_.emplace_back([this, &setup, target, size] { SendLoop(setup, target, size); });
    }
  }
  // The flag has to be cleared before the joins, since SendLoop leaves its loop only when it sees
  // it false. Destroying a thread that has not been joined would end the process.
  ~LoopbackSenders() {
    sending_ = false;
    for (auto& thread : threads_) thread.join();
  }

 private:
  // Each thread tags its 64 datagrams once and resends the same ones, so the loop spends its time
  // on sending and not on computing tags.
  void SendLoop(const Setup& setup, const udp::endpoint& target, std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    constexpr int kBatch = 64;
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < kBatch; ++i)
      packets.push_back(setup.Packet(size, static_cast<std::uint32_t>(i)));
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> messages{};
    for (int i = 0; i < kBatch; ++i) {
      // The message headers hold raw pointers into packets and iov, so neither may be resized or
      // moved once this loop has run.
      iov[i] = {packets[i].data(), packets[i].size()};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(target.data());
      messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(target.size());
    }
    while (sending_.load(std::memory_order_relaxed)) {
      // The check and the later add are separate steps, so all three senders can pass together at
      // exactly 16384 ahead and bring the lead to about 16384 + 3 * 64 = 16576.
      if (sent_.load(std::memory_order_relaxed) >
          handled_.load(std::memory_order_relaxed) + 16384) {
        std::this_thread::yield();
        continue;
      }
      const int n = ::sendmmsg(fd, messages.data(), kBatch, 0);
      // The kernel may take fewer than 64 messages, so only the number it reports is added; an
      // error returns -1 and adds nothing.
      if (n > 0) sent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    ::close(fd);
  }

  const std::atomic<std::uint64_t>& handled_;
  std::atomic<bool> sending_{true};
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

// For example, 900000 datagrams in 3 seconds using 1.5 CPU-seconds give 300000 per second, 600000
// per CPU-second and a core share of 0.5.
struct ReceiveFigures {
  double per_second = 0;
  double per_cpu_second = 0;
  double core_share = 0;
  double allocations = 0;
};

// Measures `handled` and the CPU of `thread` for `seconds` after a warm-up.
ReceiveFigures Measure(double seconds, pthread_t thread,
                       const std::atomic<std::uint64_t>& handled) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  // Every figure is a difference between two readings, so what happened during the warm-up drops
  // out. The measured thread must still be running at the second CPU reading.
  const std::uint64_t handled_before = handled.load();
  const std::uint64_t allocations_before = tessal::bench::AllocationCount();
  const double cpu_before = bench::ThreadCpuSeconds(thread);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t handled_after = handled.load();
  const std::uint64_t allocations_after = tessal::bench::AllocationCount();
  const double cpu = bench::ThreadCpuSeconds(thread) - cpu_before;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double datagrams = static_cast<double>(handled_after - handled_before);
  return {datagrams / elapsed, datagrams / cpu, cpu / elapsed,
          static_cast<double>(allocations_after - allocations_before) / datagrams};
}

ReceiveFigures ThroughLoopback(double seconds, std::size_t size) {
  Setup setup;
  setup.mux.Bind();
  // Atomic because the handler adds to it on the plane's thread while the senders and Measure read
  // it from theirs.
  std::atomic<std::uint64_t> handled{0};
  auto registration = setup.mux.Register(
      7, [&handled](UdpDelivery&) { handled.fetch_add(1, std::memory_order_relaxed); });
  corvan::core::CancelSource stop;
  auto run = corvan::core::Spawn(setup.plane.GetExecutor(), setup.mux.RunAsync(stop.Token()));
  pthread_t plane_thread{};
  // pthread_self names the calling thread, so it has to run on the plane's thread for Measure to
  // charge the right one.
  setup.plane.RunAndWait([&] { plane_thread = pthread_self(); });
  const udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"),
                             setup.mux.BoundPorts().front());
  ReceiveFigures figures;
  {
    // The block ends the senders before the receive loop is cancelled, so the loop is still
    // draining the socket for as long as they send.
    LoopbackSenders senders(setup, target, size, handled);
    figures = Measure(seconds, plane_thread, handled);
  }
  stop.Cancel();
  // Waits for the loop to finish, because it still uses setup and handled, which are destroyed on
  // return.
  run.Get();
  std::printf(
      "loopback receive loop, %zu-byte datagrams: %.0f datagrams/s handled, %.0f per "
      "CPU-second of the data-plane thread (%.0f%% of a core), %.4f allocations per "
      "datagram (process-wide), %lld dropped invalid\n",
      size, figures.per_second, figures.per_cpu_second, 100.0 * figures.core_share,
      figures.allocations, static_cast<long long>(setup.counters.dropped_invalid.load()));
  return figures;
}

// The floor to compare with: one thread that only takes datagrams from the kernel (recvmmsg in
// batches of the same size, a wait when the socket is empty) and counts them, checking nothing.
ReceiveFigures BareRecvmmsg(double seconds, std::size_t size) {
  // Serves only to build the senders' datagrams; its mux is never bound.
  Setup setup;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int buffer = UdpMux::kSocketBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one back into
  // local, and the senders' target is made from it.
  udp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
  ::bind(fd, local.data(), static_cast<socklen_t>(local.size()));
  socklen_t length = static_cast<socklen_t>(local.capacity());
  ::getsockname(fd, local.data(), &length);
  std::atomic<std::uint64_t> handled{0};
  std::atomic<bool> receiving{true};
  pthread_t receiver_thread{};
  std::atomic<bool> started{false};
  std::thread receiver([&] {
    receiver_thread = pthread_self();
    // Setting the flag after receiver_thread publishes that plain variable: once the waiting
    // thread sees started true, it can read the id without a race.
    started = true;
    constexpr std::size_t kBatch = UdpMux::kReceiveBatch;
    std::vector<std::array<std::uint8_t, UdpMux::kReceiveBufferBytes>> buffers(kBatch);
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> messages{};
    std::array<sockaddr_storage, kBatch> senders{};
    while (receiving.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {buffers[i].data(), buffers[i].size()};
        // The kernel writes lengths and flags back into each header, including the size of the
        // sender's address, so all are reset before the next call.
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      }
      const int n = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        handled.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      } else {
        // The 10 ms limit brings the loop back to check receiving even when no datagram arrives,
        // so the join below cannot hang on a silent socket.
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 10);
      }
    }
  });
  while (!started) std::this_thread::yield();
  const udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), local.port());
  ReceiveFigures figures;
  {
    LoopbackSenders senders(setup, target, size, handled);
    figures = Measure(seconds, receiver_thread, handled);
  }
  // The receiver is stopped and joined before the socket is closed, because it uses fd until its
  // last pass.
  receiving = false;
  receiver.join();
  ::close(fd);
  std::printf(
      "bare recvmmsg loop, %zu-byte datagrams: %.0f datagrams/s, %.0f per CPU-second of its "
      "thread (%.0f%% of a core)\n",
      size, figures.per_second, figures.per_cpu_second, 100.0 * figures.core_share);
  return figures;
}

}  // namespace
}  // namespace tessal::measurement

int main(int argc, char** argv) {
  // The time applies to each case: with 3 seconds, two dispatch cases and eight loop cases with
  // their 0.3 second warm-ups take about 32 seconds.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  for (const std::size_t size : {std::size_t{64}, std::size_t{1250}}) {
    tessal::measurement::DispatchOnly(seconds, size);
  }
  // The loop and the bare floor, alternately and twice, so that both see the same machine.
  for (const std::size_t size : {std::size_t{64}, std::size_t{1250}}) {
    double loop = 0;
    double bare = 0;
    for (int round = 0; round < 2; ++round) {
      bare += tessal::measurement::BareRecvmmsg(seconds, size).per_cpu_second;
      loop += tessal::measurement::ThroughLoopback(seconds, size).per_cpu_second;
    }
    // Both sums cover two rounds, so their ratio equals the ratio of the averages. Bare rounds of
    // 2.0 and 2.2 million against loop rounds of 1.0 and 1.1 million print 0.50.
    std::printf(
        "%zu-byte datagrams: the receive loop handles %.2f x the bare loop's datagrams per "
        "CPU-second\n",
        size, loop / bare);
  }
  return 0;
}
