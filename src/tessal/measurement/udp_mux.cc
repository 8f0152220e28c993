#include "tessal/measurement/udp_mux.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvan/core/datagram_io.h"
#include "corvan/core/errors.h"
#include "corvan/core/os_error.h"
#include "corvan/core/task_scope.h"
#include "tessal/measurement/receive_stamp.h"

namespace tessal::measurement {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A dual-mode socket reaches IPv4 peers only through their v4-mapped form; a v4 socket reaches a
// v4-mapped target only through the plain form.
udp::endpoint ForSocketFamily(const udp::endpoint& target, bool socket_is_v6) {
  const asio::ip::address& address = target.address();
  if (socket_is_v6 && address.is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()), target.port()};
  }
  if (!socket_is_v6 && address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), target.port()};
  }
  return target;
}

}  // namespace

// The one keyed MAC a receive loop keeps: the session the last datagram was verified with and its
// key absorbed into the hash states. Holding the session keeps its address from being reused by
// another session with another key.
struct UdpMux::SessionMacCache {
  std::shared_ptr<const DataSession> session;
  std::optional<protocol::SessionMac> mac;

  // The keyed MAC for `found`; nullptr when its key cannot key one.
  protocol::SessionMac* For(const std::shared_ptr<const DataSession>& found) {
    if (found == session && mac) return &*mac;
    // Both are cleared before the key is checked, so a key of the wrong size leaves an empty cache
    // and not the previous session's MAC.
    mac.reset();
    session.reset();
    if (found->key.size() != protocol::SessionMac::kKeySize) return nullptr;
    mac.emplace(found->key);
    session = found;
    return &*mac;
  }
};

boost::system::error_code UdpDelivery::Reply(std::uint8_t type) noexcept {
  packet[3] = type;
  protocol::UdpPacket::Sign(packet, mac);
  const boost::system::error_code error =
      corvan::core::SendDatagram(socket.native_handle(), &remote, packet);
  if (!error) counters.packets_out.fetch_add(1, std::memory_order_relaxed);
  return error;
}

// Opens nothing; sockets appear with Bind. An empty port list becomes the single port 0, which
// lets the system choose one. The plane, sessions, clock, counters and log are held by reference
// and must outlive this object.
UdpMux::UdpMux(DataPlaneThread& plane, const IDataSessions& sessions, IAdmission* admission,
               const MonoClock& clock, DataPlaneCounters& counters, corvan::core::INodeLog& log,
               asio::ip::address bind_address, std::vector<std::int32_t> ports)
    : plane_(plane),
      sessions_(sessions),
      admission_(admission),
      clock_(clock),
      counters_(counters),
      log_(log),
      bind_address_(std::move(bind_address)),
      ports_(ports.empty() ? std::vector<std::int32_t>{0} : std::move(ports)),
      dispatch_cache_(std::make_unique<SessionMacCache>()) {}

UdpMux::~UdpMux() {
  try {
    // The sockets belong to the data-plane executor, so they are closed and destroyed on its
    // thread while this destructor waits.
    plane_.RunAndWait([this] {
      CloseOnPlane();
      std::unique_lock lock(sockets_mutex_);
      sockets_.clear();
    });
  } catch (...) {
    // The thread is gone; the sockets are closed wherever we are.
  }
}

std::vector<std::uint16_t> UdpMux::BoundPorts() const {
  std::shared_lock lock(sockets_mutex_);
  return bound_ports_;
}

std::vector<corvan::core::SocketHandle> UdpMux::NativeHandles() const {
  std::shared_lock lock(sockets_mutex_);
  std::vector<corvan::core::SocketHandle> handles;
  for (const auto& socket : sockets_) {
    handles.push_back(socket->is_open()
                          ? static_cast<corvan::core::SocketHandle>(socket->native_handle())
                          : corvan::core::kInvalidSocket);
  }
  return handles;
}

void UdpMux::Bind() {
  plane_.RunAndWait([this] { BindOnPlane(); });
}

void UdpMux::BindOnPlane() {
  for (const std::int32_t port : ports_) {
    if (port < 0 || port > 65535) throw std::out_of_range("port must be between 0 and 65535");
    const bool v6 = bind_address_.is_v6();
    auto socket = std::make_unique<udp::socket>(plane_.GetExecutor());
    boost::system::error_code error;
    socket->open(v6 ? udp::v6() : udp::v4(), error);
    if (!error)
      socket->set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), error);
    if (!error) socket->set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), error);
    if (!error && v6) socket->set_option(asio::ip::v6_only(false), error);
    // Kernel receive stamps where there are any; on Windows no port-unreachable reports.
    if (!error) error = corvan::core::PrepareDatagramSocket(*socket);
    if (!error) socket->bind({bind_address_, static_cast<std::uint16_t>(port)}, error);
    std::uint16_t bound = 0;
    if (!error) bound = socket->local_endpoint(error).port();
    if (error) {
      boost::system::error_code ignored;
      socket->close(ignored);
      throw corvan::core::SocketError(error.value(), "udp bind failed: " + error.message());
    }
    std::unique_lock lock(sockets_mutex_);
    sockets_.push_back(std::move(socket));
    bound_ports_.push_back(bound);
  }
}

// Closes the sockets but keeps the objects in sockets_, because receive loops still hold
// references to them until they end.
void UdpMux::Dispose() {
  plane_.RunAndWait([this] { CloseOnPlane(); });
}

void UdpMux::CloseOnPlane() noexcept {
  // The exclusive lock waits for sends in progress, which hold it shared. A descriptor is
  // therefore not closed, and perhaps reused by the system, in the middle of a sendto.
  std::unique_lock lock(sockets_mutex_);
  // Makes a repeated close harmless, as when the destructor runs after Dispose.
  if (released_) return;
  released_ = true;
  for (const auto& socket : sockets_) {
    boost::system::error_code ignored;
    socket->close(ignored);  // a pending wait ends with operation_aborted
  }
}

UdpMux::Registration UdpMux::Register(std::uint32_t stream_id, UdpHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  const std::uint64_t owner = next_owner_++;
  handlers_[stream_id].push_back(HandlerEntry{owner, std::move(handler)});
  return Registration(Unregistration{this, stream_id, owner});
}

void UdpMux::Unregister(std::uint32_t stream_id, std::uint64_t owner) noexcept {
  // Declared ahead of the lock guard because locals are destroyed in reverse order, so the lock is
  // released first.
  UdpHandler released;  // destroyed outside the lock: it may own a block
  std::lock_guard lock(handlers_mutex_);
  auto it = handlers_.find(stream_id);
  if (it == handlers_.end()) return;
  auto& entries = it->second;
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    if (entry->owner == owner) {
      released = std::move(entry->handler);
      entries.erase(entry);
      break;
    }
  }
  // An empty list must not stay in the table: DispatchWith takes the last entry without checking,
  // and IsRegistered only looks for the stream's key.
  if (entries.empty()) handlers_.erase(it);
}

bool UdpMux::IsRegistered(std::uint32_t stream_id) const {
  std::lock_guard lock(handlers_mutex_);
  return handlers_.contains(stream_id);
}

boost::system::error_code UdpMux::Send(const udp::endpoint& target,
                                       std::span<const std::uint8_t> packet) {
  std::shared_lock lock(sockets_mutex_);
  if (released_) throw corvan::core::ObjectDisposed("the socket has been released");
  if (sockets_.empty()) throw std::out_of_range("the multiplexer has no bound socket");
  const udp::endpoint to = ForSocketFamily(target, bind_address_.is_v6());
  const boost::system::error_code error =
      corvan::core::SendDatagram(sockets_.front()->native_handle(), &to, packet);
  if (!error) counters_.packets_out.fetch_add(1, std::memory_order_relaxed);
  return error;
}

corvan::core::SocketHandle UdpMux::SendHandle() const {
  if (!plane_.IsCurrent()) throw std::logic_error("SendHandle is for the data-plane thread");
  std::shared_lock lock(sockets_mutex_);
  if (released_) throw corvan::core::ObjectDisposed("the socket has been released");
  if (sockets_.empty()) throw std::out_of_range("the multiplexer has no bound socket");
  return sockets_.front()->native_handle();
}

udp::endpoint UdpMux::SendTarget(const udp::endpoint& target) const {
  return ForSocketFamily(target, bind_address_.is_v6());
}

void UdpMux::Dispatch(udp::socket& socket, std::span<std::uint8_t> datagram,
                      const udp::endpoint& sender, std::int64_t received_us) {
  // Callers of Dispatch share this one cache. DispatchWith touches it only under the handler lock,
  // which keeps their uses apart.
  DispatchWith(*dispatch_cache_, socket, datagram, sender, received_us);
}

// Takes one datagram from raw bytes to its handler. The parse and the table lookups come before
// the MAC, so that a datagram failing them costs no MAC computation. A dropped datagram still
// counts in packets_in, and also in one of the two drop counters.
void UdpMux::DispatchWith(SessionMacCache& cache, udp::socket& socket,
                          std::span<std::uint8_t> datagram, const udp::endpoint& sender,
                          std::int64_t received_us) {
  counters_.packets_in.fetch_add(1, std::memory_order_relaxed);
  const auto drop_invalid = [this] {
    counters_.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
  };
  protocol::UdpPacketHeader header;
  if (!protocol::UdpPacket::TryParse(datagram, header)) return drop_invalid();

  // Held through the handler call: a registration removed meanwhile waits for it.
  std::lock_guard lock(handlers_mutex_);
  const auto entries = handlers_.find(header.stream_id);
  if (entries == handlers_.end()) return drop_invalid();
  const std::shared_ptr<const DataSession> session = sessions_.Find(header.session_id);
  if (!session) return drop_invalid();
  protocol::SessionMac* mac = cache.For(session);
  if (mac == nullptr || !protocol::UdpPacket::Verify(datagram, *mac)) return drop_invalid();
  if (admission_ != nullptr) {
    // Asked only after the MAC has matched, so datagrams that fail verification never reach the
    // admission. Verdict 1 drops the packet as invalid, 2 as rate limited, and other values let it
    // through.
    const std::int32_t verdict = admission_->AdmitUdp(*session, header, sender, received_us);
    if (verdict == 1) return drop_invalid();
    if (verdict == 2) {
      counters_.dropped_rate_limited.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Lives only for the handler call, and the receive loop reuses the datagram's buffer afterwards,
  // so a handler must copy whatever it wants to keep.
  UdpDelivery delivery{socket, sender, counters_, *session, received_us, datagram, header, *mac};
  entries->second.back().handler(delivery);
}

UdpReceiveFailures::Action UdpReceiveFailures::OnFailure(std::int64_t now_us) noexcept {
  Action action;
  // The first failure is logged whatever the clock says; later ones only when the interval since
  // the last logged one has passed.
  if (!logged_ || now_us - last_logged_us_ >= kLogIntervalUs) {
    logged_ = true;
    last_logged_us_ = now_us;
    action.log = true;
  }
  // The first failure makes the count 1 and is retried at once; the second makes it 2 and asks for
  // a pause, so a lasting error does not keep the thread busy.
  action.pause = ++consecutive_ >= 2;
  return action;
}

asio::awaitable<void> UdpMux::RunAsync(corvan::core::CancelToken token) {
  corvan::core::TaskScope loops(plane_.GetExecutor(), token);
  {
    // The lock ends with this block, before the await. Held across it, it would keep CloseOnPlane
    // from ever closing the sockets the loops wait on.
    std::shared_lock lock(sockets_mutex_);
    for (const auto& socket : sockets_) loops.Spawn(ReceiveLoopAsync(*socket, loops.Token()));
  }
  co_await loops.JoinAsync();
  // Rethrown only after the join, when no loop is using its socket any more.
  if (const std::exception_ptr failure = loops.FirstFailure()) std::rethrow_exception(failure);
}

asio::awaitable<void> UdpMux::ReceiveLoopAsync(udp::socket& socket,
                                               corvan::core::CancelToken token) {
  if (!socket.is_open()) co_return;
  corvan::core::DatagramBatch batch(kReceiveBatch, kReceiveBufferBytes);
  SessionMacCache cache;
  const corvan::core::SocketHandle handle = socket.native_handle();
  // One registration for the whole loop: a cancellation closes nothing, it only ends the wait.
  // The cancel it posts may run after the loop has ended and the socket is gone (a post made on
  // the thread itself can queue behind the owner's tear-down), so it checks that the loop still
  // runs; both only ever run on the data-plane thread.
  const auto executor = co_await asio::this_coro::executor;
  const auto running = std::make_shared<bool>(true);
  struct EndOfLoop {
    bool& running;
    ~EndOfLoop() { running = false; }
  } end_of_loop{*running};
  corvan::core::CancelRegistration on_cancel = token.Register([executor, running, &socket] {
    asio::post(executor, [running, &socket] {
      boost::system::error_code ignored;
      if (*running && socket.is_open()) socket.cancel(ignored);
    });
  });
  UdpReceiveFailures failures;
  // Kernel stamps are realtime instants of the real world: they map onto the monotonic clock only
  // when that is the clock the multiplexer stamps with (a manual one in tests is not).
  const bool kernel_stamps =
      dynamic_cast<const corvan::core::SystemTimeSource*>(&clock_.Time()) != nullptr;
  ReceiveStampMap stamps;

  while (!token.IsCancellationRequested() && socket.is_open()) {
    boost::system::error_code error;
    const std::size_t count = batch.Receive(handle, error);
    if (count > 0) {
      const std::int64_t read_us = clock_.NowUs();
      stamps.OnRead(kernel_stamps ? ReadClockPair() : ClockPair{0, 0, -1}, read_us);
      failures.OnSuccess();
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t received_us =
            kernel_stamps ? stamps.ToMonoUs(batch.KernelStampNs(i)) : read_us;
        DispatchWith(cache, socket, batch.Datagram(i), batch.Sender(i), received_us);
      }
      // A full batch means more may be queued: let the thread's other work (paced sends) run
      // first rather than draining a flood in one go.
      if (count == batch.Capacity()) {
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
    } else if (error) {
      // Released: a closed descriptor on Linux, no socket any more on Windows.
      if (error == std::errc::bad_file_descriptor || error == std::errc::not_a_socket ||
          !socket.is_open()) {
        break;
      }
      const UdpReceiveFailures::Action action = failures.OnFailure(clock_.NowUs());
      if (action.log) {
        log_.Warn("udp receive failed", {{"err", corvan::core::OsErrorName(error.value())}});
      }
      if (action.pause) {
        try {
          co_await clock_.Time().DelayAsync(UdpReceiveFailures::kPause, token);
        } catch (const corvan::core::OperationCanceled&) {
          break;
        }
      }
      continue;
    }
    const auto [waited] =
        co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited == asio::error::operation_aborted) continue;  // cancelled or released: re-checked
  }
}

}  // namespace tessal::measurement
