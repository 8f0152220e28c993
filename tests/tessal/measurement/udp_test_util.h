// Loopback helpers of the data-plane tests: a plain peer socket on the test thread, a queue of
// what a handler saw, and a multiplexer running on its own data-plane thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "support/protocol/byte_test_util.h"
#include "support/recording_log.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/data_session.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/measurement/udp_mux.h"
#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement::test_support {

using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::udp;

// How long a test waits for something that happens on another thread before it gives up; only a
// guard against hanging, never a measure.
inline constexpr std::chrono::seconds kPatience{10};

// Polls `done` until it holds or the patience runs out; returns its last value.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline std::shared_ptr<const DataSession> MakeSession(std::uint64_t id,
                                                      std::uint8_t key_first = 7) {
  const auto key = protocol::test_support::CountingKey(key_first);
  return std::make_shared<const DataSession>(DataSession{Bytes(key.begin(), key.end()), id});
}

inline Bytes MakePacket(std::size_t size, const protocol::UdpPacketHeader& header,
                        const DataSession& session) {
  Bytes packet(size);
  protocol::SessionMac mac(session.key);
  protocol::UdpPacket::Write(packet, header, mac);
  return packet;
}

// A blocking UDP socket on the test thread.
class PeerSocket {
 public:
  explicit PeerSocket(const boost::asio::ip::address& address) {
    v6_ = address.is_v6();
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval patience{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    udp::endpoint local(address, 0);
    if (::bind(fd_, local.data(), static_cast<socklen_t>(local.size())) != 0) {
      throw std::runtime_error("bind failed");
    }
    udp::endpoint bound;
    socklen_t length = static_cast<socklen_t>(bound.capacity());
    ::getsockname(fd_, bound.data(), &length);
    bound.resize(length);
    endpoint_ = bound;
  }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;
  ~PeerSocket() { ::close(fd_); }

  const udp::endpoint& Endpoint() const { return endpoint_; }
  int Fd() const { return fd_; }

  void SendTo(const udp::endpoint& target, const Bytes& bytes) const {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, target.data(),
             static_cast<socklen_t>(target.size()));
  }

  // The next datagram with its sender; nothing when the patience ran out.
  std::optional<std::pair<Bytes, udp::endpoint>> Receive() const {
    Bytes buffer(2048);
    udp::endpoint sender;
    socklen_t length = static_cast<socklen_t>(sender.capacity());
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, sender.data(), &length);
    if (n < 0) return std::nullopt;
    sender.resize(length);
    buffer.resize(static_cast<std::size_t>(n));
    return std::make_pair(std::move(buffer), sender);
  }

 private:
  int fd_ = -1;
  bool v6_ = false;
  udp::endpoint endpoint_;
};

// What a handler saw of one delivery, copied out of the receive buffer.
struct SeenDelivery {
  Bytes packet;
  protocol::UdpPacketHeader header;
  udp::endpoint remote;
  std::int64_t received_us = 0;
  std::uint64_t session_id = 0;
};

class DeliveryQueue {
 public:
  // A handler that records every delivery into this queue.
  UdpHandler Handler() {
    return [this](UdpDelivery& delivery) {
      SeenDelivery seen{Bytes(delivery.packet.begin(), delivery.packet.end()), delivery.header,
                        delivery.remote, delivery.received_us, delivery.session.id};
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
      changed_.notify_all();
    };
  }

  std::optional<SeenDelivery> Pop() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [this] { return !seen_.empty(); })) return std::nullopt;
    SeenDelivery first = std::move(seen_.front());
    seen_.pop_front();
    return first;
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SeenDelivery> seen_;
};

// A multiplexer on its own data-plane thread, over one data session, its receive loops running
// from Start until Stop.
class MuxHarness {
 public:
  explicit MuxHarness(boost::asio::ip::address bind_address,
                      corvan::core::ITimeSource& time = corvan::core::SystemTimeSource::Instance(),
                      IAdmission* admission = nullptr, std::vector<std::int32_t> ports = {})
      : clock(time),
        session(MakeSession(0x1122334455667788ULL)),
        sessions(session),
        mux(plane, sessions, admission, clock, counters, log, std::move(bind_address),
            std::move(ports)) {}
  ~MuxHarness() {
    try {
      Stop();
    } catch (...) {
      // A test that expects RunAsync to fail calls Stop itself.
    }
  }

  void Start() {
    mux.Bind();
    run = corvan::core::Spawn(plane.GetExecutor(), mux.RunAsync(stop.Token()));
  }
  // Cancels the loops and waits for them; rethrows what RunAsync ended with.
  void Stop() {
    if (!run.Valid() || stopped_) return;
    stopped_ = true;
    stop.Cancel();
    run.Get();
  }

  // Where a peer on `address`'s family reaches the first socket.
  udp::endpoint Target(const boost::asio::ip::address& address) const {
    return {address, mux.BoundPorts().front()};
  }

  DataPlaneThread plane;
  MonoClock clock;
  corvan::testing::RecordingLog log;
  DataPlaneCounters counters;
  std::shared_ptr<const DataSession> session;
  SingleSession sessions;
  UdpMux mux;
  corvan::core::CancelSource stop;
  corvan::core::Task<void> run;

 private:
  bool stopped_ = false;
};

}  // namespace tessal::measurement::test_support
