// Keeps the probe connected to one agent while the supervisor lets it run: per pass the pinned
// TLS connection with its handshake and one AgentSession over it, then a jittered wait before the
// next pass. Everything a session holds lives and dies with it; only the retry delay's attempt
// count passes from one pass to the next.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "corvan/core/backoff.h"
#include "corvan/core/cancellation.h"
#include "tessal/measurement/block_catalog.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/probe/config_files.h"
#include "tessal/probe/connection_env.h"

namespace tessal::probe {

class AgentConnection {
 public:
  static constexpr std::chrono::seconds kBackoffInitial{1};
  static constexpr std::chrono::seconds kBackoffMax{20};
  static constexpr char kVersion[] = "0.1.0";

  // `plane` runs the data plane of every session; coroutines and blocks run on `executor`, each
  // session on a strand of its own; the blocks come from `kinds`. `plane` and `kinds` must
  // outlive every task of the connection.
  AgentConnection(std::shared_ptr<const ConnectionEnv> env, BootstrapAgent agent,
                  measurement::DataPlaneThread& plane, boost::asio::any_io_executor executor,
                  const measurement::BlockTable& kinds = measurement::BlockCatalog::Table());
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;

  const BootstrapAgent& Agent() const noexcept { return agent_; }

  // The connection's whole life: passes and waits until `token` is cancelled, then it ends
  // normally. Every failure of a pass but its own cancellation is logged ("agent connection
  // failed") and retried after the backoff; none ends the connection for good.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token);

  // One session: the reason it ended ("closed by the agent", "session task failed"), or the
  // failure that ended it, thrown after the whole teardown.
  boost::asio::awaitable<std::string> RunOnceAsync(corvan::core::Backoff& backoff,
                                                   corvan::core::CancelToken token);

 private:
  const std::shared_ptr<const ConnectionEnv> env_;
  const BootstrapAgent agent_;
  measurement::DataPlaneThread& plane_;
  const boost::asio::any_io_executor executor_;
  const measurement::BlockTable& kinds_;
};

}  // namespace tessal::probe
