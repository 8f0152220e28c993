// The UDP train on loopback: what the receiving side (a train receiver behind a multiplexer on
// its data-plane thread) records of what was sent, what the kernel dropped for it and the CPU its
// thread used; how close the receive times it records are to the kernel's own receive stamps of
// the same packets (captured apart, on the loopback device, where the process may open a packet
// socket); and how exactly the sender keeps its schedule (each packet's departure against n / rate
// after the start). Run as `tessal_train_bench [seconds]`; prints one line per case.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <cstring>
#include <fstream>
#include <memory>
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
#include "tessal/measurement/agent_side/train_sender.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/train_capacity.h"
#include "tessal/measurement/train_dialer.h"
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

// Counts the packet rows of the fragments it is given and keeps each row's receive time.
class CountingSink final : public IFragmentSink {
 public:
  void Ship(std::string_view, const FragmentScope&, std::span<const protocol::RawStream> streams,
            const boost::json::object*, std::int64_t, std::int32_t, std::int32_t) override {
    for (const auto& stream : streams) {
      if (stream.name != "pkt") continue;
      rows += stream.count;
      // Only the rows that exist are shipped: each one's number is in its seq column.
      const protocol::RawColumn* seqs = stream.FindColumn("seq");
      const protocol::RawColumn* t_recv = stream.FindColumn("t_recv");
      if (seqs == nullptr || t_recv == nullptr) continue;
      for (std::size_t i = 0; i < t_recv->values.size(); ++i) {
        if (t_recv->present && !(*t_recv->present)[i]) continue;
        const auto seq = static_cast<std::size_t>(seqs->values[i]);
        if (received_us.size() <= seq) received_us.resize(seq + 1, -1);
        received_us[seq] = t_recv->values[i];
      }
    }
  }
  std::int64_t rows = 0;
  std::vector<std::int64_t> received_us;
};

// The kernel's receive stamps of the train's packets, taken apart from the multiplexer: a packet
// socket on the loopback device with SO_TIMESTAMPNS, on its own thread, keyed by sequence number.
// Needs the right to open a packet socket; without it Ok() is false.
class StampCapture {
 public:
  explicit StampCapture(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return;
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_IP);
    local.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    const int on = 1;
    const int buffer = 64 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~StampCapture() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // Stops the capture; the stamps (realtime nanoseconds, 0 where none was captured) stay.
  const std::vector<std::int64_t>& Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return stamps_;
  }

 private:
  void Loop() {
    constexpr std::size_t kBatch = 64;
    std::vector<std::array<std::uint8_t, 256>> buffers(kBatch);
    std::vector<std::array<std::uint8_t, CMSG_SPACE(sizeof(timespec))>> controls(kBatch);
    std::vector<sockaddr_ll> from(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    while (running_) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = controls[i].size();
      }
      const int n = ::recvmmsg(fd_, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        pollfd ready{fd_, POLLIN, 0};
        ::poll(&ready, 1, 20);
        continue;
      }
      for (int i = 0; i < n; ++i) Note(messages[i], buffers[i].data(), from[i]);
    }
  }

  void Note(mmsghdr& message, const std::uint8_t* ip, const sockaddr_ll& from) {
    if (from.sll_pkttype != PACKET_HOST) return;  // loopback shows each packet leaving too
    const std::size_t length = message.msg_len;
    if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) return;
    const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    if (length < header + 8 + 20) return;
    const std::uint8_t* udp = ip + header;
    if (((udp[2] << 8) | udp[3]) != port_) return;
    const std::uint8_t* payload = udp + 8;
    const std::uint32_t seq = static_cast<std::uint32_t>(payload[16]) |
                              (static_cast<std::uint32_t>(payload[17]) << 8) |
                              (static_cast<std::uint32_t>(payload[18]) << 16) |
                              (static_cast<std::uint32_t>(payload[19]) << 24);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message.msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(&message.msg_hdr, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      if (stamps_.size() <= seq) stamps_.resize(static_cast<std::size_t>(seq) + 1, 0);
      stamps_[seq] = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    }
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::vector<std::int64_t> stamps_;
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

struct ReceiveFigures {
  std::int64_t sent = 0;
  double achieved_pps = 0;
  std::int64_t recorded = 0;
  std::int64_t kernel_drops = 0;
  double receiver_cpu = 0;  // share of one core
  // Recorded receive time minus the kernel's stamp of the same packet, where both are known.
  std::int64_t compared = 0;
  double stamp_median_us = 0;
  double stamp_p99_us = 0;
  double within_20us = 0;  // share of the compared packets
};

ReceiveFigures RunReceive(double rate, std::size_t size, double seconds, bool capture) {
  QuietLog log;
  DataPlaneThread plane;
  MonoClock clock(corvan::core::SystemTimeSource::Instance());
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  auto session = std::make_shared<const DataSession>(
      DataSession{std::vector<std::uint8_t>(key.begin(), key.end()), 0x5151});
  SingleSession sessions(session);
  DataPlaneCounters counters;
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
  env.clock = std::shared_ptr<const MonoClock>(std::shared_ptr<void>(), &clock);
  env.sink = sink;
  env.udp = std::shared_ptr<UdpMux>(std::shared_ptr<void>(), &mux);
  env.peer_address = ip::make_address("127.0.0.1");
  env.sessions = [session] { return session; };
  env.max_total_pps = 1'000'000;
  const double mbps = rate * static_cast<double>(size) * 8.0 / 1e6;
  char params[160];
  std::snprintf(params, sizeof params, R"({"mbps":%.6g,"size":%zu,"duration_s":%d})", mbps, size,
                static_cast<int>(std::ceil(seconds)));
  const boost::json::object supplied = boost::json::parse(params).as_object();
  const std::uint32_t stream = 9;
  auto spec = BlockSpec::TryCreate("udp_train", &supplied, stream, agent_endpoint.port(), {});
  auto dialer = std::make_shared<TrainDialer>(env, *spec);
  corvan::core::IoPool pool(2);
  pool.Run();
  auto running = RunningBlock::Start(pool.GetExecutor(), dialer, "bench");
  while (!mux.IsRegistered(stream)) std::this_thread::yield();

  std::int64_t cpu_before = 0;
  plane.RunAndWait([&] { cpu_before = ThreadCpuNs(); });
  const std::int64_t wall_before = MonotonicNs();
  const std::uint16_t port = mux.BoundPorts().front();
  const std::int64_t drops_before = KernelDrops(port);
  std::unique_ptr<StampCapture> stamps = capture ? std::make_unique<StampCapture>(port) : nullptr;
  ReceiveFigures figures;
  // Three sending threads, so that the sender is not what limits the highest rates.
  constexpr int kLanes = 3;
  std::atomic<std::int64_t> sent{0};
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&, lane] {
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
  const std::int64_t wall = MonotonicNs() - wall_before;
  figures.kernel_drops = KernelDrops(port) - drops_before;
  corvan::core::Spawn(pool.GetExecutor(), running->StopAsync()).Get();
  dialer->Flush(FlushMode::kFinal, figures.sent);
  figures.recorded = sink->rows;
  if (stamps && stamps->Ok()) {
    const std::vector<std::int64_t>& kernel = stamps->Stop();
    // The two clocks read together, once: the offset that maps realtime onto monotonic.
    timespec mono_a{};
    timespec real{};
    timespec mono_b{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono_a);
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono_b);
    const auto ns = [](const timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const std::int64_t offset = ns(real) - (ns(mono_a) + ns(mono_b)) / 2;
    std::vector<double> differences;
    for (std::size_t seq = 0; seq < kernel.size() && seq < sink->received_us.size(); ++seq) {
      if (kernel[seq] == 0 || sink->received_us[seq] < 0) continue;
      const double kernel_us = static_cast<double>(kernel[seq] - offset) / 1000.0;
      differences.push_back(std::abs(static_cast<double>(sink->received_us[seq]) - kernel_us));
    }
    std::sort(differences.begin(), differences.end());
    figures.compared = static_cast<std::int64_t>(differences.size());
    if (!differences.empty()) {
      figures.stamp_median_us = differences[differences.size() / 2];
      figures.stamp_p99_us = differences[differences.size() * 99 / 100];
      figures.within_20us =
          static_cast<double>(std::upper_bound(differences.begin(), differences.end(), 20.0) -
                              differences.begin()) /
          static_cast<double>(differences.size());
    }
  }
  figures.receiver_cpu = static_cast<double>(cpu_after - cpu_before) / static_cast<double>(wall);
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
  const Case cases[] = {{1'000, 1250}, {20'000, 1250}, {100'000, 1250}, {400'000, 200}};

  const Case receive_cases[] = {{20'000, 1250}, {100'000, 1250}, {400'000, 200}};
  std::printf("train receive path, %.0f s per case, one receiving thread:\n", seconds);
  for (const Case& c : receive_cases) {
    const ReceiveFigures f = RunReceive(c.pps, c.size, seconds, false);
    std::printf(
        "  %7.0f pps x %4zu B: sent %9lld (at %7.0f pps)  recorded %9lld (%.4f %%)  kernel drops "
        "%lld  receiver cpu %5.1f %%\n",
        c.pps, c.size, static_cast<long long>(f.sent), f.achieved_pps,
        static_cast<long long>(f.recorded),
        f.sent > 0 ? 100.0 * static_cast<double>(f.recorded) / static_cast<double>(f.sent) : 0.0,
        static_cast<long long>(f.kernel_drops), 100.0 * f.receiver_cpu);
  }

  // Again with the kernel's stamps captured apart (the capture costs a core of its own, so these
  // runs say nothing of the receiver's CPU).
  for (const Case& c : {Case{100'000, 1250}, Case{400'000, 200}}) {
    const ReceiveFigures f = RunReceive(c.pps, c.size, seconds, true);
    if (f.compared == 0) {
      std::printf(
          "  receive times against the kernel's stamps: no capture (needs a packet "
          "socket)\n");
      break;
    }
    std::printf(
        "  %7.0f pps x %4zu B: recorded receive time against the kernel's stamp of %lld packets: "
        "|difference| median %.2f us, p99 %.2f us, %.4f %% within 20 us\n",
        c.pps, c.size, static_cast<long long>(f.compared), f.stamp_median_us, f.stamp_p99_us,
        100.0 * f.within_20us);
  }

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
