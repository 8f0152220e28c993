// The UDP train on loopback: what the receiving side (a train receiver behind a multiplexer on
// its data-plane thread) records of what was sent, what the kernel dropped for it and the CPU its
// thread used; and how exactly the sender keeps its schedule (each packet's departure against
// n / rate after the start). Run as `tessal_train_bench [seconds]`; prints one line per case.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/log.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/train_capacity.h"
#include "tessal/measurement/train_dialer.h"
#include "tessal/measurement/train_sender.h"
#include "tessal/measurement/udp_mux.h"
#include "tessal/protocol/session_mac.h"
#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement {
namespace {

namespace ip = boost::asio::ip;

std::int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Counts the calling thread alone, so it has to run on the thread being measured: RunTrain calls
// it inside the train thread, RunReceive through plane.RunAndWait.
std::int64_t ThreadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Hands packets to a real socket and notes when each one left.
class TimingPort final : public ITrainPort {
 public:
  // Reserving up front avoids a reallocation in mid-train, which would disturb the timing being
  // measured.
  TimingPort(int fd, const ip::udp::endpoint& peer, std::size_t expected) : socket_(fd, peer) {
    departures_.reserve(expected);
  }
  bool Send(std::span<const std::uint8_t> packet, const corvan::core::CancelToken& token) override {
    // Stamped before the socket call, so the call's own time is not part of the departure. A
    // packet is noted whether or not the socket takes it.
    departures_.push_back(MonotonicNs());
    return socket_.Send(packet, token);
  }
  void SendBatch(std::span<const std::span<const std::uint8_t>> packets, std::span<bool> taken,
                 const corvan::core::CancelToken& token) override {
    // One stamp serves the whole batch, so later packets in it appear early against their own
    // slots: at 100,000 pps the slots are 10 us apart, and the fourth packet shows 30 us less than
    // the first.
    const std::int64_t now = MonotonicNs();
    for (std::size_t i = 0; i < packets.size(); ++i) departures_.push_back(now);
    socket_.SendBatch(packets, taken, token);
  }
  const std::vector<std::int64_t>& Departures() const { return departures_; }

 private:
  SocketTrainPort socket_;
  // Index n must be the packet's place in the train, because RunTrain computes the slot from it.
  std::vector<std::int64_t> departures_;
};

// Errors are signed, departure minus slot, so a negative value means early. max_us is the latest
// departure, not the largest distance either way.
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
  // 4 << 20 asks for 4,194,304 bytes, room for bursts; the kernel may grant less under its own
  // limit.
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // The 16 extra entries are slack: 1,000 pps for 10 s reserves 10,016.
  TimingPort port(fd, peer, static_cast<std::size_t>(rate * seconds) + 16);
  std::int64_t start = 0;
  // The first reading is latched as the start, with 0 meaning not read yet. Slots are thus
  // measured from the sender's own first look at the clock, not from when its thread was created.
  PacingClock clock{[&start] {
                      const std::int64_t now = MonotonicNs();
                      if (start == 0) start = now;
                      return now;
                    },
                    1'000'000'000};
  const std::array<std::uint8_t, 32> key{};
  // Two time units meet here: the time function handed over returns microseconds, while the pacing
  // clock ticks in nanoseconds.
  TrainSender sender(
      {rate, size, std::chrono::duration<double>(seconds), 1, 1}, protocol::SessionMac(key), port,
      [] { return MonotonicNs() / 1000; }, nullptr, clock);
  std::int64_t cpu = 0;
  std::thread thread = StartTrainThread([&] {
    const std::int64_t cpu_start = ThreadCpuNs();
    sender.Run(corvan::core::CancelToken::None());
    cpu = ThreadCpuNs() - cpu_start;
  });
  // Only after the join may start, cpu and the departures be read here without synchronization.
  thread.join();
  ::close(fd);

  PacingFigures figures;
  figures.sent = sender.SentCount();
  std::vector<double> errors;
  errors.reserve(port.Departures().size());
  for (std::size_t n = 0; n < port.Departures().size(); ++n) {
    // At 20,000 pps packet 3 belongs 150,000 ns after the start; leaving at 152,000 ns gives an
    // error of +2 us.
    const double slot = static_cast<double>(start) + static_cast<double>(n) * 1e9 / rate;
    errors.push_back((static_cast<double>(port.Departures()[n]) - slot) / 1000.0);
  }
  std::sort(errors.begin(), errors.end());
  if (!errors.empty()) {
    figures.median_us = errors[errors.size() / 2];
    // Integer ranks stay below the size of any non-empty list: 10,000 errors give index 9,900 here
    // and 5,000 for the median.
    figures.p99_us = errors[errors.size() * 99 / 100];
    figures.max_us = errors.back();
  }
  // Divides by the requested length, not by the time the train really took.
  figures.sender_cpu = static_cast<double>(cpu) / (seconds * 1e9);
  return figures;
}

// A bound socket nobody reads: the sender's view alone.
ip::udp::endpoint SinkSocket(int& fd) {
  // The caller owns the descriptor and must close it. Being bound matters: datagrams to a port
  // without a socket would bring ICMP errors back, while here the kernel just drops what the queue
  // cannot hold.
  fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ip::udp::endpoint bind_to(ip::make_address("127.0.0.1"), 0);
  ::bind(fd, bind_to.data(), static_cast<socklen_t>(bind_to.size()));
  ip::udp::endpoint bound;
  // In and out: getsockname gets the buffer's capacity and writes back the real address length,
  // which resize then applies. This is how the port chosen for 0 becomes known.
  socklen_t length = static_cast<socklen_t>(bound.capacity());
  ::getsockname(fd, bound.data(), &length);
  bound.resize(length);
  return bound;
}

// Drops each message, so logging takes no time from the measured receive path.
class QuietLog final : public corvan::core::INodeLog {
 public:
  void Log(corvan::core::NodeLogLevel, std::string_view,
           std::span<const corvan::core::LogField>) noexcept override {}
};

// Counts the packet rows of the fragments it is given.
class CountingSink final : public IFragmentSink {
 public:
  // Adds up the row counts over all fragments, so two with 300 and 200 rows give 500; streams of
  // other names are left out.
  void Ship(std::string_view, const FragmentScope&, std::span<const protocol::RawStream> streams,
            const boost::json::object*, std::int64_t, std::int32_t, std::int32_t) override {
    for (const auto& stream : streams) {
      if (stream.name == "pkt") rows += stream.count;
    }
  }
  std::int64_t rows = 0;
};

// The kernel's count of datagrams it dropped for the UDP socket bound to `port` (the counter that
// SO_RXQ_OVFL reports), from /proc/net/udp.
std::int64_t KernelDrops(std::uint16_t port) {
  // The counter runs for the socket's lifetime, so callers subtract two readings. No matching row
  // yields -1.
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  char wanted[8];
  // The table writes ports as four upper-case hex digits: 7443 becomes ":1D13", five characters
  // that fit the buffer with their terminator.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    // Only the end of the local address is compared, so the address part does not matter and the
    // first row with the port wins.
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    std::string last, field;
    while (fields >> field) last = field;
    // The drop count is the row's last column, so the loop above simply keeps the last field it
    // reads.
    return std::stoll(last);
  }
  return -1;
}

// Sends `rate` valid train packets a second of `size` bytes for `seconds` to `target`, in
// sendmmsg batches, each packet signed as the agent's sender would. Lane `lane` of `lanes` sends
// the sequence numbers lane, lane + lanes, ...; together the lanes send the whole train.
std::int64_t Blast(double rate, std::size_t size, double seconds, const ip::udp::endpoint& target,
                   const DataSession& session, std::uint32_t stream, int lane, int lanes) {
  // Callers pass the rate of the whole train; from here on it is this lane's share.
  rate /= lanes;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  constexpr std::size_t kBatch = 256;
  // Allocated once and rewritten each round. That works because sendmmsg has copied the datagrams
  // it accepted by the time it returns.
  std::vector<std::vector<std::uint8_t>> packets(kBatch, std::vector<std::uint8_t>(size));
  std::vector<iovec> iovs(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  protocol::SessionMac mac(session.key);
  const std::int64_t start = MonotonicNs();
  // Each lane rounds down: 20,000 pps for 10 s over three lanes gives 66,666 each, 199,998
  // together. The caller therefore sums the returned counts.
  const std::int64_t total = static_cast<std::int64_t>(rate * seconds);
  std::int64_t sent = 0;
  while (sent < total) {
    const std::int64_t now = MonotonicNs();
    // The + 1 makes the first packet due at once. At 33,333 pps, 1 ms after the start, 33 + 1 = 34
    // packets are due, and total caps the count at the end.
    const std::int64_t due = std::min<std::int64_t>(
        total, static_cast<std::int64_t>(static_cast<double>(now - start) * rate / 1e9) + 1);
    // Spins briefly instead of sleeping, since a sleep could overshoot the next packet's time.
    if (due <= sent) {
      SpinPause(50);
      continue;
    }
    // A lane that fell behind catches up in bursts of at most 256 packets per call.
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(due - sent, kBatch));
    for (std::size_t i = 0; i < n; ++i) {
      // With three lanes, lane 1, sent = 10 and i = 2 the sequence number is 12 * 3 + 1 = 37. The
      // lanes interleave without overlap. All packets of a batch share one send time.
      const protocol::UdpPacketHeader header{
          protocol::UdpPacket::kTypeTrain, session.id, stream,
          static_cast<std::uint32_t>((sent + static_cast<std::int64_t>(i)) * lanes + lane),
          now / 1000};
      protocol::UdpPacket::Write(packets[i], header, mac);
      iovs[i] = {packets[i].data(), size};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &iovs[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      // msg_name is not const in the system's struct, though sending only reads it.
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(target.data());
      messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(target.size());
    }
    const int accepted = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(n), 0);
    // Only accepted packets advance the count. If 200 of 256 go out, the next round builds the
    // other 56 again under the same sequence numbers, so a short or failed call leaves no gap in
    // the train.
    if (accepted > 0) sent += accepted;
  }
  ::close(fd);
  return sent;
}

// sent minus recorded is the loss over the whole path; kernel_drops shows how much of it happened
// at the receiving socket.
struct ReceiveFigures {
  std::int64_t sent = 0;
  double achieved_pps = 0;
  std::int64_t recorded = 0;
  std::int64_t kernel_drops = 0;
  double receiver_cpu = 0;  // share of one core
};

ReceiveFigures RunReceive(double rate, std::size_t size, double seconds) {
  QuietLog log;
  DataPlaneThread plane;
  MonoClock clock(corvan::core::SystemTimeSource::Instance());
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  auto session = std::make_shared<const DataSession>(
      DataSession{std::vector<std::uint8_t>(key.begin(), key.end()), 0x5151});
  SingleSession sessions(session);
  DataPlaneCounters counters;
  // The clock, counters, log, sessions and plane are declared before the multiplexer, so they are
  // destroyed after it.
  UdpMux mux(plane, sessions, nullptr, clock, counters, log, ip::make_address("127.0.0.1"));
  mux.Bind();
  corvan::core::CancelSource stop;
  corvan::core::Task<void> receiving =
      corvan::core::Spawn(plane.GetExecutor(), mux.RunAsync(stop.Token()));

  // The agent's side is a plain socket: the receiver's opening packets go to it unread.
  int agent = -1;
  const ip::udp::endpoint agent_endpoint = SinkSocket(agent);
  auto sink = std::make_shared<CountingSink>();
  BlockEnv env;
  // An aliasing pointer with no owner: it points at the local without ever deleting it. The local
  // must therefore outlive each block that holds env; the same goes for the multiplexer below.
  env.clock = std::shared_ptr<const MonoClock>(std::shared_ptr<void>(), &clock);
  env.sink = sink;
  env.udp = std::shared_ptr<UdpMux>(std::shared_ptr<void>(), &mux);
  env.peer_address = ip::make_address("127.0.0.1");
  env.sessions = [session] { return session; };
  env.max_total_pps = 1'000'000;
  // The train is configured by bit rate: 100,000 pps of 1250 bytes makes 1000 Mbit/s.
  const double mbps = rate * static_cast<double>(size) * 8.0 / 1e6;
  char params[160];
  // The duration is rounded up to whole seconds, 2.5 becoming 3, so the configured train is not
  // shorter than the blast.
  std::snprintf(params, sizeof params, R"({"mbps":%.6g,"size":%zu,"duration_s":%d})", mbps, size,
                static_cast<int>(std::ceil(seconds)));
  const boost::json::object supplied = boost::json::parse(params).as_object();
  // The spec, the registration check and the blasted packets must all carry this id.
  const std::uint32_t stream = 9;
  auto spec = BlockSpec::TryCreate("udp_train", &supplied, stream, agent_endpoint.port(), {});
  auto dialer = std::make_shared<TrainDialer>(env, *spec);
  corvan::core::IoPool pool(2);
  pool.Run();
  auto running = RunningBlock::Start(pool.GetExecutor(), dialer, "bench");
  while (!mux.IsRegistered(stream)) std::this_thread::yield();

  std::int64_t cpu_before = 0;
  // Runs on the data-plane thread, since the thread clock is per thread; calling it here directly
  // would measure the wrong one.
  plane.RunAndWait([&] { cpu_before = ThreadCpuNs(); });
  const std::int64_t wall_before = MonotonicNs();
  const std::uint16_t port = mux.BoundPorts().front();
  // Read after the stream is registered and before the first blast, so earlier drops cancel out.
  const std::int64_t drops_before = KernelDrops(port);
  ReceiveFigures figures;
  // Three sending threads, so that the sender is not what limits the highest rates.
  constexpr int kLanes = 3;
  std::atomic<std::int64_t> sent{0};
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&, lane] {
      // Each lane gets the full rate and divides it itself. The port is the multiplexer's, not the
      // agent socket's.
      sent += Blast(rate, size, seconds, {ip::make_address("127.0.0.1"), port}, *session, stream,
                    lane, kLanes);
    });
  }
  for (std::thread& thread : lanes) thread.join();
  figures.sent = sent.load();
  figures.achieved_pps =
      static_cast<double>(figures.sent) / (static_cast<double>(MonotonicNs() - wall_before) / 1e9);
  // What is still queued reaches the receiver within the phase end's grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::int64_t cpu_after = 0;
  plane.RunAndWait([&] { cpu_after = ThreadCpuNs(); });
  // Includes the 200 ms of settling, so a 10 s case spreads the receiver's CPU time over about
  // 10.2 s.
  const std::int64_t wall = MonotonicNs() - wall_before;
  figures.kernel_drops = KernelDrops(port) - drops_before;
  // The block is stopped first, then flushed, and only then is the sink read; reading rows earlier
  // would miss what the flush ships.
  corvan::core::Spawn(pool.GetExecutor(), running->StopAsync()).Get();
  dialer->Flush(FlushMode::kFinal, figures.sent);
  figures.recorded = sink->rows;
  figures.receiver_cpu = static_cast<double>(cpu_after - cpu_before) / static_cast<double>(wall);
  // The multiplexer stops last, after the dialer that used it. Get waits for its loop to end
  // before the locals it works on are destroyed.
  stop.Cancel();
  receiving.Get();
  ::close(agent);
  return figures;
}

struct Case {
  double pps;
  std::size_t size;
};

int Main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  // 100,000 pps of 1250 bytes is 1000 Mbit/s, while 400,000 pps of 200 bytes is 640 Mbit/s: the
  // last case stresses packet count, not bandwidth.
  const Case cases[] = {{1'000, 1250}, {20'000, 1250}, {100'000, 1250}, {400'000, 200}};

  const Case receive_cases[] = {{20'000, 1250}, {100'000, 1250}, {400'000, 200}};
  std::printf("train receive path, %.0f s per case, one receiving thread:\n", seconds);
  for (const Case& c : receive_cases) {
    const ReceiveFigures f = RunReceive(c.pps, c.size, seconds);
    // A case that sent nothing prints 0 % instead of dividing by zero.
    std::printf(
        "  %7.0f pps x %4zu B: sent %9lld (at %7.0f pps)  recorded %9lld (%.4f %%)  kernel drops "
        "%lld  receiver cpu %5.1f %%\n",
        c.pps, c.size, static_cast<long long>(f.sent), f.achieved_pps,
        static_cast<long long>(f.recorded),
        f.sent > 0 ? 100.0 * static_cast<double>(f.recorded) / static_cast<double>(f.sent) : 0.0,
        static_cast<long long>(f.kernel_drops), 100.0 * f.receiver_cpu);
  }

  std::printf("sender pacing, %.0f s per case, departure minus n/rate:\n", seconds);
  for (const Case& c : cases) {
    // A fresh sink per case, so no queue filled by the case before carries over.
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
