// Loopback helpers of the data-plane tests: a plain peer socket on the test thread, a queue of
// what a handler saw, and a multiplexer running on its own data-plane thread.
#pragma once

#include <boost/asio/io_context.hpp>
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

#include "corvan/core/socket_handle.h"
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

// A UDP socket on the test thread, with an io_context of its own so that a receive can be given
// up after the patience on every platform.
class PeerSocket {
 public:
  explicit PeerSocket(const boost::asio::ip::address& address)
      : socket_(context_, udp::endpoint(address, 0)), endpoint_(socket_.local_endpoint()) {
    // Room for a whole train arriving faster than the test reads it.
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ignored);
  }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  const udp::endpoint& Endpoint() const { return endpoint_; }
  corvan::core::SocketHandle Fd() const { return socket_.native_handle(); }

  void SendTo(const udp::endpoint& target, const Bytes& bytes) const {
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(bytes), target, 0, ignored);
  }

  // The next datagram with its sender; nothing when the patience ran out.
  std::optional<std::pair<Bytes, udp::endpoint>> Receive() const {
    Bytes buffer(2048);
    udp::endpoint sender;
    std::optional<std::size_t> got;
    socket_.async_receive_from(boost::asio::buffer(buffer), sender,
                               [&got](const boost::system::error_code& error, std::size_t n) {
                                 if (!error) got = n;
                               });
    context_.restart();
    context_.run_for(kPatience);
    if (!context_.stopped()) {
      socket_.cancel();
      context_.run();
    }
    if (!got) return std::nullopt;
    buffer.resize(*got);
    return std::make_pair(std::move(buffer), sender);
  }

  // A datagram already queued, without waiting; nothing when none is.
  std::optional<Bytes> TryReceive() const {
    Bytes buffer(2048);
    boost::system::error_code error;
    if (socket_.available(error) == 0 || error) return std::nullopt;
    udp::endpoint sender;
    const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), sender, 0, error);
    if (error) return std::nullopt;
    buffer.resize(n);
    return buffer;
  }

 private:
  mutable boost::asio::io_context context_;
  mutable udp::socket socket_;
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
