// The "connect" kind: "per_minute" times a minute the probe opens a fresh TCP connection to the
// agent (with a TLS handshake when "tls"), times the connect and the handshake, classifies the
// outcome and closes the connection at once. No hello is sent, no data flows. ConnectDialer is
// the probe's side; IdleListener (agent_side/idle_listener.h), the agent's, has nothing to do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/tcp_link.h"

namespace tessal::measurement {

class ConnectDialer final : public BlockBase {
 public:
  static constexpr std::int32_t kCapacity = 1024;
  // Durations in 100-ns units.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

  ConnectDialer(BlockEnv env, BlockSpec spec);

  // One attempt every 60 / "per_minute" seconds (at once after one that took longer) until
  // `token` is cancelled, which ends it normally.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;
  // Ships every row not shipped before as one fragment; both arguments are unused.
  std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) override;

  // One attempt and its row. A cancellation of `token` leaves no row and is raised; a failure
  // outside the outcome table is raised too.
  boost::asio::awaitable<void> AttemptAsync(bool tls, std::chrono::nanoseconds timeout,
                                            std::int64_t start_us, corvan::core::CancelToken token);

  DriverLog& Log() noexcept { return log_; }

  // 60 / per_minute seconds, in floating point, truncated to 100-ns units.
  static Ticks IntervalOf(std::int64_t per_minute) noexcept;

 private:
  LinkEnv link_env_;
  DriverLog log_;
  std::uint16_t port_ = 0;
  std::int32_t attempt_;
  std::int32_t ts_;
  std::int32_t tcp_us_;
  std::int32_t tls_us_;
  std::int32_t outcome_;
};

}  // namespace tessal::measurement
