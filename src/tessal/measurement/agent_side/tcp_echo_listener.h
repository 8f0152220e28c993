// The agent's side of the "tcp_echo" kind: TcpEchoListener echoes every message of every link
// announced with its stream id; built without recording it is also the listener of the "hold"
// kind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/agent_side/tcp_connection.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/tcp_info_recorder.h"

namespace tessal::measurement {

class TcpEchoListener final : public BlockBase,
                              public std::enable_shared_from_this<TcpEchoListener> {
 public:
  static constexpr std::int32_t kCapacity = 32768;

  // With `record`, the agent's "msg" rows (t2, t3) and "tcp_info" rows are kept.
  TcpEchoListener(BlockEnv env, BlockSpec spec, bool record);

  // Registers the responder under the block spec's stream id until `token` is cancelled.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;

  // Serves one inbound connection: samples it when recording and echoes its messages until
  // the peer ends, a message under 12 bytes arrives or `token` is cancelled.
  static boost::asio::awaitable<void> EchoAsync(std::shared_ptr<TcpEchoListener> self,
                                                std::shared_ptr<TcpConnection> connection,
                                                corvan::core::CancelToken token);

  RowStore* Rows() noexcept { return rows_.get(); }
  TcpInfoRecorder* TcpInfo() noexcept { return tcp_info_.get(); }

 private:
  boost::asio::awaitable<void> EchoLoopAsync(TcpConnection& connection,
                                             corvan::core::CancelToken token);

  std::unique_ptr<RowStore> rows_;
  std::unique_ptr<TcpInfoRecorder> tcp_info_;
};

}  // namespace tessal::measurement
