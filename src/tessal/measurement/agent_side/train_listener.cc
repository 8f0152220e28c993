#include "tessal/measurement/agent_side/train_listener.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "tessal/measurement/train_capacity.h"
#include "tessal/protocol/session_mac.h"
#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement {

namespace asio = boost::asio;

namespace {

// The address without its v4-mapped form, so that a dual-mode socket's view of an IPv4 sender
// compares equal to the plain IPv4 address.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Sends through the multiplexer when the train leaves from its first socket, else straight from
// the socket that received the opening packet; a full buffer is waited out either way.
class ListenerPort final : public ITrainPort {
 public:
  ListenerPort(UdpMux& mux, const TrainListener::Peer& peer, TrainListener::Delivery delivery)
      : mux_(mux),
        peer_(peer),
        direct_(peer.socket_handle, peer.address),
        delivery_(std::move(delivery)) {
    const std::vector<int> handles = mux.NativeHandles();
    through_mux_ = !handles.empty() && handles.front() == peer.socket_handle;
  }

  bool Send(std::span<const std::uint8_t> packet, const corvan::core::CancelToken& token) override {
    if (delivery_ && !delivery_(SeqOf(packet))) return true;
    if (!through_mux_) {
      if (direct_.Send(packet, token)) return true;
      Note(direct_.LastError());
      return false;
    }
    for (;;) {
      const int error = mux_.Send(peer_.address, packet);
      if (error == 0) return true;
      if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) {
        Note(error);
        return false;
      }
      if (token.IsCancellationRequested()) return false;
      pollfd room{peer_.socket_handle, POLLOUT, 0};
      ::poll(&room, 1, 1);
    }
  }

  // The distinct causes of packets lost before they left, in the order they first came.
  const std::vector<int>& Errors() const noexcept { return errors_; }

 private:
  static std::uint32_t SeqOf(std::span<const std::uint8_t> packet) noexcept {
    return static_cast<std::uint32_t>(packet[16]) | (static_cast<std::uint32_t>(packet[17]) << 8) |
           (static_cast<std::uint32_t>(packet[18]) << 16) |
           (static_cast<std::uint32_t>(packet[19]) << 24);
  }

  UdpMux& mux_;
  const TrainListener::Peer& peer_;
  SocketTrainPort direct_;
  TrainListener::Delivery delivery_;
  bool through_mux_ = false;
  std::vector<int> errors_;

  void Note(int error) {
    if (error != 0 && std::find(errors_.begin(), errors_.end(), error) == errors_.end()) {
      errors_.push_back(error);
    }
  }
};

std::int32_t RowsOf(const BlockSpec& spec) {
  const protocol::ParamValues& params = spec.Params();
  return TrainSenderRows(params.GetDouble("mbps"), params.GetInt64("size"),
                         params.GetInt64("duration_s"));
}

}  // namespace

TrainListener::TrainListener(BlockEnv env, BlockSpec spec, Delivery delivery)
    : BlockBase(std::move(env), std::move(spec)),
      rows_(*Spec().Kind().FindStream("pkt"), protocol::Side::Agent, RowsOf(Spec()),
            Env().log.get()),
      size_column_(rows_.ColumnIndex("size")),
      t_send_column_(rows_.ColumnIndex("t_send")),
      delivery_(std::move(delivery)) {}

TrainListener::~TrainListener() {
  train_stop_.Cancel();
  if (train_.joinable()) train_.join();
}

void TrainListener::OnOpening(UdpDelivery& delivery) {
  if (delivery.header.type != protocol::UdpPacket::kTypeTrain) return;
  const std::optional<asio::ip::address>& probe = Env().peer_address;
  if (!probe || Unmapped(delivery.remote.address()) != Unmapped(*probe)) return;
  std::lock_guard lock(peer_mutex_);
  if (!accepting_ || peer_) return;
  peer_ = Peer{std::make_shared<const DataSession>(delivery.session), delivery.remote,
               delivery.socket.native_handle()};
}

bool TrainListener::PeerKnown() const {
  std::lock_guard lock(peer_mutex_);
  return peer_.has_value();
}

asio::awaitable<TrainListener::Peer> TrainListener::WaitForPeerAsync(
    corvan::core::CancelToken token) {
  corvan::core::ITimeSource& time = Env().clock->Time();
  const corvan::core::MonoTime deadline = time.MonoNow() + kPeerWait;
  for (;;) {
    {
      std::lock_guard lock(peer_mutex_);
      if (peer_) co_return *peer_;
      if (time.MonoNow() >= deadline) {
        accepting_ = false;
        throw BlockFaultException("the peer's address is unknown");
      }
    }
    co_await time.DelayAsync(kPeerPoll, token);
  }
}

void TrainListener::SendTrain(const Peer& peer, std::chrono::duration<double> duration,
                              const corvan::core::CancelToken& token) {
  const protocol::ParamValues& params = Spec().Params();
  const std::int64_t size = params.GetInt64("size");
  const TrainPlan plan{TrainPacketRate(params.GetDouble("mbps"), size),
                       static_cast<std::size_t>(size), duration, peer.session->id,
                       Spec().StreamId()};
  ListenerPort port(*Env().udp, peer, delivery_);
  const MonoClock& clock = *Env().clock;
  TrainSender sender(
      plan, protocol::SessionMac(peer.session->key), port, [&clock] { return clock.NowUs(); },
      [this, size](std::uint32_t seq, std::int64_t sent_us) {
        const std::array<std::int64_t, 2> values{size, sent_us};
        rows_.SetRow(seq, values);
        sent_count_.fetch_add(1, std::memory_order_acq_rel);
      });
  // Packets the socket refused are neither counted nor recorded; the log tells why.
  const auto report = [&] {
    if (!Env().log) return;
    for (const int error : port.Errors()) {
      const char* name = ::strerrorname_np(error);
      Env().log->Warn("udp send failed", {{"kind", Spec().Kind().id},
                                          {"stream", Spec().StreamId()},
                                          {"err", name != nullptr ? name : "EUNKNOWN"}});
    }
  };
  try {
    sender.Run(token);
  } catch (...) {
    report();
    throw;
  }
  report();
}

asio::awaitable<void> TrainListener::RunAsync(corvan::core::CancelToken token) {
  if (!Env().udp) throw BlockFaultException("no data session");
  // Registered so that the probe's opening packets reach this stream rather than being dropped.
  const UdpMux::Registration registration =
      Env().udp->Register(Spec().StreamId(), [this](UdpDelivery& d) { OnOpening(d); });
  const Peer peer = co_await WaitForPeerAsync(token);
  const std::chrono::duration<double> duration(
      static_cast<double>(Spec().Params().GetInt64("duration_s")));

  // The train stops with the block's token, or when the block goes.
  train_stop_ = corvan::core::CancelSource(token);
  auto done = std::make_shared<corvan::core::Completion<void>>();
  train_ = StartTrainThread([this, peer, duration, done, stop = train_stop_.Token()] {
    try {
      SendTrain(peer, duration, stop);
      done->TrySetValue();
    } catch (...) {
      done->TrySetException(std::current_exception());
    }
  });
  std::exception_ptr failure;
  try {
    co_await done->WaitAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  train_.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tessal::measurement
