// The "hold" kind: how long a TLS connection between probe and agent survives. HoldDialer keeps
// one announced TLS link open, sends a heartbeat every "heartbeat_s" that the agent echoes, and
// records an event when the connection comes up, for every echo, and when it is lost or the
// block is stopped, each with the connection's age. Its listener is the TcpEchoListener built
// without recording.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/tcp_channel.h"
#include "tessal/measurement/tcp_link.h"

namespace tessal::measurement {

class HoldDialer final : public BlockBase {
 public:
  static constexpr std::int32_t kCapacity = 1024;

  // The "event" codes.
  static constexpr std::int32_t kUp = 0;
  static constexpr std::int32_t kEcho = 1;
  static constexpr std::int32_t kLost = 2;
  static constexpr std::int32_t kStopped = 3;

  HoldDialer(BlockEnv env, BlockSpec spec);

  // The reconnect loop; ends normally when `token` is cancelled.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;
  // Ships every row not shipped before as one fragment; both arguments are unused.
  std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) override;

  // Appends one event row at `time_us` for a connection that came up at `connect_us`.
  void RecordEvent(std::int32_t event, std::int64_t time_us, std::int64_t connect_us);

  DriverLog& Log() noexcept { return log_; }

 private:
  // Holds one connection until it ends: ends normally only when `token` was cancelled, else
  // with the failure that ended it ("the peer closed the connection" when the agent closed it).
  boost::asio::awaitable<void> HoldAsync(TcpChannel& channel, std::int64_t connect_us,
                                         corvan::core::CancelToken token);
  boost::asio::awaitable<void> WriteAsync(TcpChannel& channel, corvan::core::CancelToken token);
  boost::asio::awaitable<void> ReadAsync(TcpChannel& channel, std::int64_t connect_us,
                                         corvan::core::CancelToken token);

  LinkEnv link_env_;
  DriverLog log_;
  std::int32_t ts_;
  std::int32_t event_;
  std::int32_t lifetime_;
};

}  // namespace tessal::measurement
