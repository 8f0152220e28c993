// The agent's side of the "tcp_bulk" kind: TcpBulkListener serves every link announced with its
// stream id, sending on "rev" and receiving otherwise, and samples the first link's "tcp_info".
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/agent_side/tcp_connection.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/tcp_channel.h"
#include "tessal/measurement/tcp_info_recorder.h"

namespace tessal::measurement {

class TcpBulkListener final : public BlockBase,
                              public std::enable_shared_from_this<TcpBulkListener> {
 public:
  TcpBulkListener(BlockEnv env, BlockSpec spec);

  // Registers the responder under the block spec's stream id until `token` is cancelled.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;

  // Serves one inbound connection for at most "duration_s" + 3 s: sends on "rev", receives
  // otherwise; only the block's first connection is sampled. The stream runs on a thread of its
  // own for the time and is back on the connection's strand when this ends.
  static boost::asio::awaitable<void> HandleAsync(std::shared_ptr<TcpBulkListener> self,
                                                  std::shared_ptr<TcpConnection> connection,
                                                  corvan::core::CancelToken token);

  TcpInfoRecorder& TcpInfo() noexcept { return tcp_info_; }

 private:
  // Serves the connection, which is on a thread of its own by now; the timers and the sampler
  // run on `control`.
  static boost::asio::awaitable<void> ServeAsync(std::shared_ptr<TcpBulkListener> self,
                                                 TcpChannel& channel,
                                                 boost::asio::any_io_executor control,
                                                 corvan::core::CancelToken token);

  TcpInfoRecorder tcp_info_;
  std::atomic<std::int32_t> started_{0};
  corvan::core::CancelToken block_token_;
};

}  // namespace tessal::measurement
