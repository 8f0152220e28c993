// The blocks of the "udp_echo" kind: the probe's UdpEchoDialer sends an echo request at a fixed
// rate and records each request's send time t1 and the receive time t4 of its reply; the agent's
// UdpEchoListener (agent_side/udp_echo_listener.h) answers each request in place and records its
// own receive and send times.
//
// The dialer's sends run on the data-plane thread's timing loop (DataPlaneThread::PaceAsync) on
// absolute deadlines of the monotonic clock, together with every other dialer's; its reply handler
// runs on the receive loop. Both meet only in the row store's lock, and neither allocates per
// packet.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/udp_mux.h"

namespace tessal::measurement {

// The period of a rate: 1 / rate_hz seconds in floating point, truncated to 100-ns ticks
// (10 Hz: 100 ms; 3 Hz: 333.3333 ms). A rate below 1 is taken as 1.
std::chrono::nanoseconds EchoPeriod(std::int64_t rate_hz) noexcept;

// A fixed-rate schedule on absolute deadlines, start + k * period: the first one period after the
// start, and at most one pending, so a send delayed past several deadlines is followed by the
// next deadline after it rather than by a burst that catches up.
class FixedRateSchedule {
 public:
  FixedRateSchedule(corvan::core::MonoTime start, std::chrono::nanoseconds period) noexcept
      : period_(period), next_(start + period) {}

  // The deadline to wait for.
  corvan::core::MonoTime Next() const noexcept { return next_; }
  // After the send of a deadline, at `now`: the first deadline after `now` comes next.
  void Sent(corvan::core::MonoTime now) noexcept;

 private:
  std::chrono::nanoseconds period_;
  corvan::core::MonoTime next_;
};

// The probe's side: one echo request every period, one row per request.
class UdpEchoDialer final : public BlockBase {
 public:
  static constexpr std::int32_t kRows = 16384;
  // A row leaves with a periodic flush once its request is this old, answered or not.
  static constexpr std::int64_t kWindowUs = 2'000'000;

  UdpEchoDialer(const BlockEnv& env, const BlockSpec& spec);

  // Sends requests until `token` is cancelled, then ends normally. Throws BlockFaultException
  // without a data session ("no data session", nothing registered), with an invalid port or an
  // unknown peer address; a send after the multiplexer was released ends it with
  // corvan::core::ObjectDisposed.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;
  // Ships the rows whose window has passed (all rows not yet shipped on a final flush) as one
  // fragment; 1 when it shipped one, else 0.
  std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) override;
  // No request leaves after this; replies are still recorded until the stop.
  bool StopSending() override;

  // The reply handler: completes the row of an echo reply; other types are ignored.
  void OnPacket(UdpDelivery& delivery);

  EchoRows& Echo() noexcept { return echo_; }

 private:
  class Pacer;

  boost::asio::awaitable<void> SendLoopAsync(std::shared_ptr<const DataSession> session,
                                             boost::asio::ip::udp::endpoint target,
                                             corvan::core::CancelToken token);
  // One warn line per distinct errno of a failed send: a local fault must not pass for loss.
  void ReportSendFailure(const boost::system::error_code& error);

  EchoRows echo_;
  std::int32_t size_;
  std::chrono::nanoseconds period_;
  // Cancelled by StopSending: ends the requests while the replies are still taken.
  corvan::core::CancelSource sending_;
  // Touched only by the send loop.
  std::vector<boost::system::error_code> send_failures_logged_;
};

}  // namespace tessal::measurement
