// The "tcp_echo" kind: small messages over one TCP link (TLS when asked) at a fixed rate, four
// timestamps per message, and "tcp_info" samples on each side. TcpEchoDialer is the probe's side:
// it keeps one announced link open, reconnecting with a jittered backoff, writes one request per
// period and records when each one's echo came back. TcpEchoListener
// (agent_side/tcp_echo_listener.h) is the agent's side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/tcp_channel.h"
#include "tessal/measurement/tcp_info_recorder.h"
#include "tessal/measurement/tcp_link.h"

namespace tessal::measurement {

class TcpEchoDialer final : public BlockBase {
 public:
  static constexpr std::int32_t kCapacity = 16384;
  static constexpr std::int64_t kWindowUs = 30'000'000;

  TcpEchoDialer(BlockEnv env, BlockSpec spec);

  // The reconnect loop; ends normally when `token` is cancelled.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;
  // Ships the ready "msg" rows with the new "tcp_info" rows beside them, or the "tcp_info" rows
  // alone; 0 or 1 fragments. Mode 1 takes every row.
  std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) override;

  EchoRows& Echo() noexcept { return echo_; }
  TcpInfoRecorder& TcpInfo() noexcept { return tcp_info_; }

 private:
  // One connection's exchange: reader, writer and sampler on the link's strand, until the
  // reader or the writer ends; all three are joined before it returns.
  boost::asio::awaitable<void> ExchangeAsync(TcpLink& link, corvan::core::CancelToken token);
  boost::asio::awaitable<void> WriteRequestsAsync(TcpChannel& channel,
                                                  corvan::core::CancelToken token);
  boost::asio::awaitable<void> ReadRepliesAsync(TcpChannel& channel,
                                                corvan::core::CancelToken token);

  LinkEnv link_env_;
  EchoRows echo_;
  TcpInfoRecorder tcp_info_;
};

}  // namespace tessal::measurement
