// The receive path of the UDP multiplexer: verified datagrams per second and heap allocations per
// datagram, first through Dispatch alone on one thread (parse, handler lookup, session, tag,
// handler), then through a receive loop on the data-plane thread fed over loopback by a sender
// thread that sends in batches.
//
//   tessal_udp_receive_bench [seconds per case, default 3]
#include <netinet/in.h>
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

// Times the receive side of UdpMux with packets built and tagged under the same session key the
// mux looks up, so they pass verification. Each case builds a fresh Setup, binds its mux and
// registers a counting handler for id 7 before any packet arrives. One case calls Dispatch in a
// tight loop on the data-plane thread; the other runs the receive loop there while sender threads
// feed it through the kernel. Both warm up first, then turn differences of counters and clocks
// into rates, so start-up cost stays out of the rates.
class QuietLog final : public corvan::core::INodeLog {
 public:
  void Log(corvan::core::NodeLogLevel, std::string_view,
           std::span<const corvan::core::LogField>) noexcept override {}
};

struct Setup {
  Setup()
      : clock(corvan::core::SystemTimeSource::Instance()),
        session(std::make_shared<const DataSession>(
            DataSession{std::vector<std::uint8_t>(32, 0x5a), 0x0102030405060708ULL})),
        sessions(session),
        mux(plane, sessions, nullptr, clock, counters, log,
            boost::asio::ip::make_address("127.0.0.1")) {}

  // The 7 must match the id the benchmarks register their handler under, and the id and key must
  // come from the session that sessions serves. A call allocates and computes a tag, so callers
  // build their packets before the measured interval.
  std::vector<std::uint8_t> Packet(std::size_t size, std::uint32_t seq) const {
    std::vector<std::uint8_t> packet(size);
    protocol::SessionMac mac(session->key);
    protocol::UdpPacket::Write(packet, {3, session->id, 7, seq, 1234}, mac);
    return packet;
  }

  // Declaration order matters: mux is built from plane, clock, log, counters and sessions, so it
  // comes last, which also destroys it first. Likewise session precedes sessions, which is built
  // from it.
  DataPlaneThread plane;
  MonoClock clock;
  QuietLog log;
  DataPlaneCounters counters;
  std::shared_ptr<const DataSession> session;
  SingleSession sessions;
  UdpMux mux;
};

void DispatchOnly(double seconds, std::size_t size) {
  Setup setup;
  setup.mux.Bind();
  std::uint64_t handled = 0;
  auto registration = setup.mux.Register(7, [&handled](UdpDelivery&) { ++handled; });
  std::vector<std::uint8_t> packet = setup.Packet(size, 2);
  const udp::endpoint sender(boost::asio::ip::make_address("127.0.0.1"), 9);
  std::uint64_t count = 0;
  double elapsed = 0;
  std::uint64_t allocated = 0;
  // Dispatch needs a socket only to hand it to the handler.
  setup.plane.RunAndWait([&] {
    udp::socket socket(setup.plane.GetExecutor(), udp::v4());
    // First-use allocations land here, before the counter is read. The handler still counts these
    // calls, so the printed handled total includes them while count does not.
    for (int i = 0; i < 1000; ++i) setup.mux.Dispatch(socket, packet, sender, 0);  // warm up
    const std::uint64_t before = tessal::bench::AllocationCount();
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    // The clock is read once per 1000 dispatches to keep its cost out of the per-datagram figure;
    // the run can overshoot by one batch, which is why elapsed is measured rather than taken from
    // seconds.
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 1000; ++i) setup.mux.Dispatch(socket, packet, sender, 0);
      count += 1000;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allocated = tessal::bench::AllocationCount() - before;
  });
  std::printf(
      "dispatch only, %zu-byte datagrams: %.0f verified datagrams/s on one thread, %.4f "
      "allocations per datagram (handled %llu)\n",
      size, static_cast<double>(count) / elapsed,
      static_cast<double>(allocated) / static_cast<double>(count),
      static_cast<unsigned long long>(handled));
}

void ThroughLoopback(double seconds, std::size_t size) {
  Setup setup;
  setup.mux.Bind();
  std::atomic<std::uint64_t> handled{0};
  auto registration = setup.mux.Register(
      7, [&handled](UdpDelivery&) { handled.fetch_add(1, std::memory_order_relaxed); });
  corvan::core::CancelSource stop;
  auto run = corvan::core::Spawn(setup.plane.GetExecutor(), setup.mux.RunAsync(stop.Token()));
  pthread_t plane_thread{};
  // The CPU clock is per thread, so the handle has to be fetched by code running on the data-plane
  // thread itself.
  setup.plane.RunAndWait([&] { plane_thread = pthread_self(); });

  const udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"),
                             setup.mux.BoundPorts().front());
  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> sent{0};
  const auto send_loop = [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    constexpr int kBatch = 64;
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < kBatch; ++i)
      packets.push_back(setup.Packet(size, static_cast<std::uint32_t>(i)));
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> messages{};
    // The headers hold pointers into packets, iov and target, all of which outlive the loop below,
    // so the same 64 datagrams are sent again and again without building or allocating anything.
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {packets[i].data(), packets[i].size()};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(target.data());
      messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(target.size());
    }
    // Each sender checks the shared lead before its own batch, so three passing together at a lead
    // of 16384 can raise it to 16384 + 3 * 64 = 16576.
    while (sending.load(std::memory_order_relaxed)) {
      // Keep the receiver busy without drowning it: stay a bounded amount ahead.
      if (sent.load(std::memory_order_relaxed) > handled.load(std::memory_order_relaxed) + 16384) {
        std::this_thread::yield();
        continue;
      }
      // The result may be fewer than 64, or -1 on failure; only datagrams the kernel accepted
      // count towards the lead.
      const int n = ::sendmmsg(fd, messages.data(), kBatch, 0);
      if (n > 0) sent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    ::close(fd);
  };
  // Several senders, so that the receiving thread, not one sender, is what limits the rate.
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) senders.emplace_back(send_loop);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  const std::uint64_t handled_before = handled.load();
  const std::uint64_t allocations_before = tessal::bench::AllocationCount();
  const double cpu_before = bench::ThreadCpuSeconds(plane_thread);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t handled_after = handled.load();
  const std::uint64_t allocations_after = tessal::bench::AllocationCount();
  const double cpu = bench::ThreadCpuSeconds(plane_thread) - cpu_before;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Senders are joined before the receive loop is cancelled, and Get waits for that loop to end,
  // so nothing still uses setup or the counters when they go out of scope.
  sending = false;
  for (auto& sender : senders) sender.join();
  stop.Cancel();
  run.Get();

  // Only datagrams from the timed window count. With 3,000,000 of them in 3 s and 2.4 s of CPU,
  // the line shows 1,000,000 per second, 1,250,000 per CPU-second and 80% of a core. The dropped
  // count, in contrast, covers the whole case, warm-up included.
  const double datagrams = static_cast<double>(handled_after - handled_before);
  std::printf(
      "loopback receive loop, %zu-byte datagrams: %.0f datagrams/s handled, %.0f per "
      "CPU-second of the data-plane thread (%.0f%% of a core), %.4f allocations per "
      "datagram (process-wide), %lld dropped invalid\n",
      size, datagrams / elapsed, datagrams / cpu, 100.0 * cpu / elapsed,
      static_cast<double>(allocations_after - allocations_before) / datagrams,
      static_cast<long long>(setup.counters.dropped_invalid.load()));
}

}  // namespace
}  // namespace tessal::measurement

int main(int argc, char** argv) {
  // The duration applies to each of the four cases, so the default takes about 12 seconds plus
  // warm-up.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  for (const std::size_t size : {std::size_t{64}, std::size_t{1250}}) {
    tessal::measurement::DispatchOnly(seconds, size);
  }
  for (const std::size_t size : {std::size_t{64}, std::size_t{1250}}) {
    tessal::measurement::ThroughLoopback(seconds, size);
  }
  return 0;
}
