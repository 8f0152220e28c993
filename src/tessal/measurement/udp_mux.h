// The UDP socket (or sockets) of one agent session: one receive loop per socket on the data-plane
// thread, and a dispatcher that checks every datagram (shape, stream, session, tag, admission)
// before it hands it to the block that registered its stream id. Blocks send through it too.
//
// Datagrams carry the kernel's receive time (SO_TIMESTAMPNS), mapped onto the monotonic clock, so a
// busy thread does not delay the times it records. The receive path allocates nothing per datagram:
// each loop owns its batch of receive buffers and sender addresses, the delivery is a stack value
// with a view of the buffer, and the tag is checked against the session's prepared MAC states.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/log.h"
#include "corvan/core/scoped_registration.h"
#include "corvan/core/socket_handle.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/data_session.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement {

// One received datagram that passed every check, for the length of one handler call.
struct UdpDelivery {
  // The socket that received the datagram.
  boost::asio::ip::udp::socket& socket;
  const boost::asio::ip::udp::endpoint& remote;
  DataPlaneCounters& counters;
  // The session whose key verified the datagram.
  const DataSession& session;
  // When the datagram arrived: the kernel's receive stamp on the monotonic clock, or
  // MonoClock::NowUs right after the receive when there is no stamp (or the clock is not the
  // system's).
  std::int64_t received_us;
  // A view of the receive buffer, valid only during the call.
  std::span<std::uint8_t> packet;
  protocol::UdpPacketHeader header;
  // The session's MAC, keyed, for Reply.
  protocol::SessionMac& mac;

  // Answers the datagram in place: writes `type` into the type byte, re-signs it with the
  // session's key and sends it, at its received length, back to `remote` from `socket`. On success
  // adds 1 to packets_out and returns no error; a send error is not counted and is returned.
  boost::system::error_code Reply(std::uint8_t type) noexcept;
};

// What a receive loop does about a failed receive: a failure that repeats is logged at most once
// a second, and from the second failure in a row on the loop pauses before it tries again, so an
// error that does not go away neither floods the log nor spins a core.
class UdpReceiveFailures {
 public:
  static constexpr std::int64_t kLogIntervalUs = 1'000'000;
  static constexpr std::chrono::milliseconds kPause{10};

  struct Action {
    bool log = false;
    bool pause = false;
    friend bool operator==(const Action&, const Action&) = default;
  };

  Action OnFailure(std::int64_t now_us) noexcept;
  void OnSuccess() noexcept { consecutive_ = 0; }

 private:
  bool logged_ = false;
  std::int64_t last_logged_us_ = 0;
  int consecutive_ = 0;
};

// Called on the receive loop's thread; must not block (its socket receives nothing meanwhile).
using UdpHandler = std::function<void(UdpDelivery&)>;

class UdpMux {
 public:
  static constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kReceiveBufferBytes = 1536;
  // Datagrams taken from the kernel by one receive call.
  static constexpr std::size_t kReceiveBatch = 32;

  // Keeps one handler registered for a stream id; destroying it (or Reset) removes exactly that
  // registration. Of several live registrations of one stream id the newest receives; when it
  // ends, the newest remaining one receives again.
  // Removing it while a handler of the mux is running (on the receive loop's thread) waits until
  // the handler has returned: never reset one from a handler.
  struct Unregistration {
    void operator()() const noexcept { mux->Unregister(stream_id, owner); }
    UdpMux* mux;
    std::uint32_t stream_id;
    std::uint64_t owner;
  };
  using Registration = corvan::core::ScopedRegistration<Unregistration>;

  // The references must outlive the multiplexer; `admission` may be null. An empty port list
  // becomes the single port 0 (one ephemeral port).
  UdpMux(DataPlaneThread& plane, const IDataSessions& sessions, IAdmission* admission,
         const MonoClock& clock, DataPlaneCounters& counters, corvan::core::INodeLog& log,
         boost::asio::ip::address bind_address, std::vector<std::int32_t> ports = {});
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;
  // Releases the sockets (on the data-plane thread). RunAsync must have ended before.
  ~UdpMux();

  DataPlaneThread& Plane() const noexcept { return plane_; }
  const std::vector<std::int32_t>& Ports() const noexcept { return ports_; }
  DataPlaneCounters& Counters() const noexcept { return counters_; }
  const MonoClock& Clock() const noexcept { return clock_; }
  // The local ports actually bound, in port order; empty before Bind.
  std::vector<std::uint16_t> BoundPorts() const;
  // The native handles of the bound sockets, in port order (for socket options and tests).
  std::vector<corvan::core::SocketHandle> NativeHandles() const;

  // Creates, sets up and binds one socket per port, on the data-plane thread: 4 MiB receive and
  // send buffers, dual mode for IPv6, kernel receive stamps (Linux), no reports of ICMP
  // port-unreachable as receive errors (Windows: SIO_UDP_CONNRESET off, its failure failing the
  // bind). Called once, before RunAsync. A
  // failure is thrown as a SocketError; sockets bound before it stay (released with the
  // multiplexer), the failing one is closed. A port outside 0..65535 fails with std::out_of_range.
  void Bind();

  // Runs one receive loop per socket on the data-plane thread and completes when all have ended:
  // by cancellation of `token` or by the release of the sockets, both normal ends. A loop that
  // ended with an error (a handler's exception) makes this end with that error once all ended.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token);

  // Registers `handler` for `stream_id`; see Registration. Safe from any thread.
  [[nodiscard]] Registration Register(std::uint32_t stream_id, UdpHandler handler);
  // Whether any handler is registered for `stream_id`.
  bool IsRegistered(std::uint32_t stream_id) const;

  // Sends `packet` as one datagram to `target` from the first socket; safe from any thread. On
  // success adds 1 to packets_out and returns no error. A send error is swallowed (the datagram is
  // lost and not counted) and returned, so the sender can tell local faults from loss. Before
  // Bind throws std::out_of_range; after Dispose throws corvan::core::ObjectDisposed.
  boost::system::error_code Send(const boost::asio::ip::udp::endpoint& target,
                                 std::span<const std::uint8_t> packet);

  // For a sender that sends on the data-plane thread itself (the timing loop): the handle of the
  // first socket, valid until the thread runs its next handler (sockets are closed only there).
  // Throws as Send does before Bind and after Dispose; std::logic_error off the thread.
  corvan::core::SocketHandle SendHandle() const;
  // `target` as the first socket reaches it (v4-mapped from a dual-mode socket).
  boost::asio::ip::udp::endpoint SendTarget(const boost::asio::ip::udp::endpoint& target) const;
  // Counts one datagram sent through SendHandle.
  void CountSent() noexcept { counters_.packets_out.fetch_add(1, std::memory_order_relaxed); }

  // Checks one received datagram and calls its handler (the order of the checks: shape, handler,
  // session, tag, admission). Dropped datagrams are counted, never logged. An exception of the
  // handler passes through.
  void Dispatch(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> datagram,
                const boost::asio::ip::udp::endpoint& sender, std::int64_t received_us);

  // Releases every socket; the receive loops end normally, later sends throw ObjectDisposed.
  // Idempotent.
  void Dispose();

 private:
  struct HandlerEntry {
    std::uint64_t owner;
    UdpHandler handler;
  };
  struct SessionMacCache;
  class ReceiveBatch;

  void Unregister(std::uint32_t stream_id, std::uint64_t owner) noexcept;
  void BindOnPlane();
  void CloseOnPlane() noexcept;
  boost::asio::awaitable<void> ReceiveLoopAsync(boost::asio::ip::udp::socket& socket,
                                                corvan::core::CancelToken token);
  void DispatchWith(SessionMacCache& cache, boost::asio::ip::udp::socket& socket,
                    std::span<std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& sender,
                    std::int64_t received_us);

  DataPlaneThread& plane_;
  const IDataSessions& sessions_;
  IAdmission* admission_;
  const MonoClock& clock_;
  DataPlaneCounters& counters_;
  corvan::core::INodeLog& log_;
  boost::asio::ip::address bind_address_;
  std::vector<std::int32_t> ports_;

  // Guards the socket list against Bind and Dispose while senders read a handle from it, so a
  // handle is never closed (and its number reused) under a sender.
  mutable std::shared_mutex sockets_mutex_;
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> sockets_;
  std::vector<std::uint16_t> bound_ports_;
  bool released_ = false;

  // Held while a handler runs, so that removing a registration waits for its handler to return.
  mutable std::mutex handlers_mutex_;
  std::unordered_map<std::uint32_t, std::vector<HandlerEntry>> handlers_;
  std::uint64_t next_owner_ = 1;
  // The public Dispatch's MAC cache (the loops keep their own).
  std::unique_ptr<SessionMacCache> dispatch_cache_;
};

}  // namespace tessal::measurement
