#include "tessal/measurement/udp_echo.h"

#include <string.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "corvan/core/errors.h"
#include "corvan/core/task.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;
using asio::ip::udp;
using protocol::UdpPacket;

namespace {

UdpMux& MuxOf(const BlockEnv& env) {
  if (!env.udp) throw core::InvalidOperation("the block environment has no UDP multiplexer");
  return *env.udp;
}

}  // namespace

std::chrono::nanoseconds EchoPeriod(std::int64_t rate_hz) noexcept {
  const double seconds = 1.0 / static_cast<double>(std::max<std::int64_t>(rate_hz, 1));
  // The cast drops the fraction: 3 Hz gives 3333333.3, so 3333333 ticks of 100 ns, or 333333300
  // ns.
  const auto ticks = static_cast<std::int64_t>(seconds * 1e7);
  return std::chrono::nanoseconds(ticks * 100);
}

// Skips the deadlines already passed in one step. With a period of 100 ms, a deadline at 100 ms
// and now at 350 ms, missed is 2 and the next deadline is 400 ms. When now equals the deadline,
// missed is 0 and the schedule still moves one period on.
void FixedRateSchedule::Sent(core::MonoTime now) noexcept {
  if (next_ > now) return;
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

UdpEchoDialer::UdpEchoDialer(const BlockEnv& env, const BlockSpec& spec)
    : BlockBase(env, spec),
      echo_(spec.Kind(), kRows, kWindowUs, false, env.log.get()),
      size_(static_cast<std::int32_t>(spec.Params().GetInt64("size"))),
      period_(EchoPeriod(spec.Params().GetInt64("rate_hz"))) {}

asio::awaitable<void> UdpEchoDialer::RunAsync(core::CancelToken token) {
  std::shared_ptr<const DataSession> session = Env().sessions ? Env().sessions() : nullptr;
  if (!session) throw BlockFaultException("no data session");
  UdpMux& mux = MuxOf(Env());
  const udp::endpoint target = TargetEndpoint<udp>(DialPort());
  UdpMux::Registration registration =
      mux.Register(Spec().StreamId(), [this](UdpDelivery& delivery) { OnPacket(delivery); });
  // The sends run on the data-plane thread; this task only waits for them, and the registration
  // ends after the last one however they end.
  // StopSending ends the sends alone; the stop ends both.
  const core::CancelSource sending{token, sending_.Token()};
  core::Task<void> sends = core::Spawn(mux.Plane().GetExecutor(),
                                       SendLoopAsync(std::move(session), target, sending.Token()));
  co_await sends.JoinAsync();
  // Sends stopped before the stop: the block keeps receiving the last replies until it is
  // cancelled.
  if (!token.IsCancellationRequested()) co_await WaitUntilCancelledAsync(token);
}

// One request per deadline, written and stamped when the timing loop asks for it.
class UdpEchoDialer::Pacer final : public IPacedSender {
 public:
  Pacer(UdpEchoDialer& dialer, std::shared_ptr<const DataSession> session, udp::endpoint target)
      : dialer_(dialer),
        clock_(dialer.Env().clock),
        mux_(dialer.Env().udp),
        session_(std::move(session)),
        target_(mux_->SendTarget(target)),
        mac_(session_->key),
        buffer_(static_cast<std::size_t>(dialer.size_)),
        schedule_(clock_->Time().MonoNow(), dialer.period_) {}

  core::MonoTime First() const noexcept { return schedule_.Next(); }

  PacedDatagram Prepare() override {
    const int socket = mux_->SendHandle();
    // t1 travels in the request, so it is taken right before the send.
    const std::int64_t t1 = clock_->NowUs();
    const std::uint32_t seq = dialer_.echo_.Begin(dialer_.size_, t1);
    UdpPacket::Write(
        buffer_, {UdpPacket::kTypeEchoRequest, session_->id, dialer_.Spec().StreamId(), seq, t1},
        mac_);
    return {socket, target_.data(), static_cast<socklen_t>(target_.size()), buffer_};
  }

  core::MonoTime Sent(int error) override {
    if (error != 0) {
      dialer_.ReportSendFailure(error);
    } else {
      mux_->CountSent();
    }
    schedule_.Sent(clock_->Time().MonoNow());
    return schedule_.Next();
  }

 private:
  UdpEchoDialer& dialer_;
  const std::shared_ptr<const MonoClock> clock_;
  const std::shared_ptr<UdpMux> mux_;
  const std::shared_ptr<const DataSession> session_;
  const udp::endpoint target_;
  protocol::SessionMac mac_;
  std::vector<std::uint8_t> buffer_;
  FixedRateSchedule schedule_;
};

asio::awaitable<void> UdpEchoDialer::SendLoopAsync(std::shared_ptr<const DataSession> session,
                                                   udp::endpoint target, core::CancelToken token) {
  Pacer pacer(*this, std::move(session), target);
  DataPlaneThread& plane = Env().udp->Plane();
  co_await plane.PaceAsync(Env().clock->Time(), pacer, pacer.First(), token);
}

bool UdpEchoDialer::StopSending() {
  sending_.Cancel();
  return true;
}

// The errno is remembered before the log is checked, and the list is searched linearly, as it
// holds each distinct errno once.
void UdpEchoDialer::ReportSendFailure(int error) {
  if (std::find(send_failures_logged_.begin(), send_failures_logged_.end(), error) !=
      send_failures_logged_.end()) {
    return;
  }
  send_failures_logged_.push_back(error);
  if (!Env().log) return;
  const char* name = ::strerrorname_np(error);
  Env().log->Warn("udp send failed", {{"kind", Spec().Kind().id},
                                      {"stream", Spec().StreamId()},
                                      {"err", name != nullptr ? name : "EUNKNOWN"}});
}

// The listener changes the type and signs again but leaves the sending time alone, so the header
// still carries the request's t1.
void UdpEchoDialer::OnPacket(UdpDelivery& delivery) {
  if (delivery.header.type != UdpPacket::kTypeEchoReply) return;
  echo_.Complete(delivery.header.seq, delivery.received_us, delivery.header.sent_us);
}

std::int32_t UdpEchoDialer::Flush(FlushMode mode, std::int64_t) {
  std::optional<protocol::RawStream> rows =
      echo_.Take(Env().clock->NowUs(), mode == FlushMode::kFinal);
  if (!rows) return 0;
  Ship(std::move(*rows), "t1");
  return 1;
}

}  // namespace tessal::measurement
