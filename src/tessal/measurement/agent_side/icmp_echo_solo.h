// The "icmp_echo" block: pings the peer's address with the platform's ICMP echo facility, one
// request at a time and at most "rate_hz" times a second, and records each request's send time
// and, when a reply came within 2 s, its arrival time. It needs no listening peer; an agent may
// run it towards a target, the probe never starts it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/agent_side/icmp_echo_sender.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"

namespace tessal::measurement {

class IcmpEchoSolo final : public BlockBase {
 public:
  static constexpr std::int32_t kLogRows = 1024;
  static constexpr std::chrono::milliseconds kReplyTimeout{2000};

  // With the platform's sender.
  IcmpEchoSolo(BlockEnv env, BlockSpec spec);
  // With the sender `factory` makes (tests put their own facility in place here).
  IcmpEchoSolo(BlockEnv env, BlockSpec spec, IcmpSenderFactory factory);

  // Pings until `token` is cancelled, then ends normally; a request cut short by the cancellation
  // leaves no row. An error of the facility other than its ping error ends it with that error.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;

  // Ships every row appended since the last flush, whatever the mode; 1, or 0 when none.
  std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) override;

  DriverLog& Log() noexcept { return log_; }

 private:
  boost::asio::awaitable<void> PingLoopAsync(corvan::core::CancelToken token);

  DriverLog log_;
  std::int32_t seq_column_;
  std::int32_t size_column_;
  std::int32_t t1_column_;
  std::int32_t t4_column_;
  IcmpSenderFactory factory_;
};

}  // namespace tessal::measurement
