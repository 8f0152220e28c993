// The UDP train on loopback: how exactly the sender keeps its schedule (each packet's departure
// against n / rate after the start) and, with the receiving side in place, what it records of
// what was sent. Run as `tessal_train_bench [seconds]`; prints one line per case.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/train_capacity.h"
#include "tessal/measurement/train_sender.h"
#include "tessal/protocol/session_mac.h"

namespace tessal::measurement {
namespace {

namespace ip = boost::asio::ip;

std::int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t ThreadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Hands packets to a real socket and notes when each one left.
class TimingPort final : public ITrainPort {
 public:
  TimingPort(int fd, const ip::udp::endpoint& peer, std::size_t expected) : socket_(fd, peer) {
    departures_.reserve(expected);
  }
  bool Send(std::span<const std::uint8_t> packet, const corvan::core::CancelToken& token) override {
    departures_.push_back(MonotonicNs());
    return socket_.Send(packet, token);
  }
  const std::vector<std::int64_t>& Departures() const { return departures_; }

 private:
  SocketTrainPort socket_;
  std::vector<std::int64_t> departures_;
};

struct PacingFigures {
  std::int64_t sent = 0;
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double sender_cpu = 0;  // share of one core
};

// Sends one train to `peer` from a fresh socket and measures each departure against its slot.
PacingFigures RunTrain(double rate, std::size_t size, double seconds,
                       const ip::udp::endpoint& peer) {
  const int fd = ::socket(peer.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  TimingPort port(fd, peer, static_cast<std::size_t>(rate * seconds) + 16);
  std::int64_t start = 0;
  PacingClock clock{[&start] {
                      const std::int64_t now = MonotonicNs();
                      if (start == 0) start = now;
                      return now;
                    },
                    1'000'000'000};
  const std::array<std::uint8_t, 32> key{};
  TrainSender sender(
      {rate, size, std::chrono::duration<double>(seconds), 1, 1}, protocol::SessionMac(key), port,
      [] { return MonotonicNs() / 1000; }, nullptr, clock);
  std::int64_t cpu = 0;
  std::thread thread = StartTrainThread([&] {
    const std::int64_t cpu_start = ThreadCpuNs();
    sender.Run(corvan::core::CancelToken::None());
    cpu = ThreadCpuNs() - cpu_start;
  });
  thread.join();
  ::close(fd);

  PacingFigures figures;
  figures.sent = sender.SentCount();
  std::vector<double> errors;
  errors.reserve(port.Departures().size());
  for (std::size_t n = 0; n < port.Departures().size(); ++n) {
    const double slot = static_cast<double>(start) + static_cast<double>(n) * 1e9 / rate;
    errors.push_back((static_cast<double>(port.Departures()[n]) - slot) / 1000.0);
  }
  std::sort(errors.begin(), errors.end());
  if (!errors.empty()) {
    figures.median_us = errors[errors.size() / 2];
    figures.p99_us = errors[errors.size() * 99 / 100];
    figures.max_us = errors.back();
  }
  figures.sender_cpu = static_cast<double>(cpu) / (seconds * 1e9);
  return figures;
}

// A bound socket nobody reads: the sender's view alone.
ip::udp::endpoint SinkSocket(int& fd) {
  fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ip::udp::endpoint bind_to(ip::make_address("127.0.0.1"), 0);
  ::bind(fd, bind_to.data(), static_cast<socklen_t>(bind_to.size()));
  ip::udp::endpoint bound;
  socklen_t length = static_cast<socklen_t>(bound.capacity());
  ::getsockname(fd, bound.data(), &length);
  bound.resize(length);
  return bound;
}

struct Case {
  double pps;
  std::size_t size;
};

int Main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const Case cases[] = {{1'000, 1250}, {20'000, 1250}, {100'000, 1250}, {400'000, 200}};

  std::printf("sender pacing, %.0f s per case, departure minus n/rate:\n", seconds);
  for (const Case& c : cases) {
    int sink = -1;
    const ip::udp::endpoint peer = SinkSocket(sink);
    const PacingFigures f = RunTrain(c.pps, c.size, seconds, peer);
    std::printf(
        "  %7.0f pps x %4zu B: sent %9lld  median %7.2f us  p99 %8.2f us  max %9.1f us  "
        "sender cpu %5.1f %%\n",
        c.pps, c.size, static_cast<long long>(f.sent), f.median_us, f.p99_us, f.max_us,
        100.0 * f.sender_cpu);
    ::close(sink);
  }
  return 0;
}

}  // namespace
}  // namespace tessal::measurement

int main(int argc, char** argv) { return tessal::measurement::Main(argc, argv); }
