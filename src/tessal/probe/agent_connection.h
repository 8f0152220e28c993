// Keeps the probe connected to one agent while the supervisor lets it run: one authenticated
// session per pass (pinned TLS and the handshake, the data-plane UDP multiplexer, an outbox, a
// clock estimator, a fragment shipper, a connection session and a JSON-RPC session whose router
// hands the agent's requests to the connection session), then a jittered wait before the next
// pass. Everything a session holds lives and dies with it; only the retry delay's attempt count
// passes from one pass to the next.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "corvan/core/backoff.h"
#include "corvan/core/cancellation.h"
#include "corvan/core/task.h"
#include "corvan/link/outbox.h"
#include "corvan/rpc/rpc_router.h"
#include "corvan/rpc/rpc_session.h"
#include "tessal/measurement/block_catalog.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/probe/clock_sync.h"
#include "tessal/probe/config_files.h"
#include "tessal/probe/connection_env.h"
#include "tessal/probe/connection_session.h"
#include "tessal/probe/outbox_drops.h"

namespace tessal::probe {

class AgentConnection {
 public:
  // The state every route handler of a session receives.
  using SessionRef = std::shared_ptr<ConnectionSession>;
  using Rpc = corvan::rpc::RpcSession<SessionRef>;
  using Router = corvan::rpc::RpcRouter<SessionRef>;

  static constexpr std::chrono::seconds kMaintainPeriod{10};
  static constexpr std::chrono::seconds kClockResyncEvery{30};
  static constexpr std::chrono::seconds kBackoffInitial{1};
  static constexpr std::chrono::seconds kBackoffMax{20};
  static constexpr int kStartClockRounds = 5;
  static constexpr std::uint32_t kMaxFrameBytes = 8 * 1024 * 1024;
  static constexpr std::int64_t kOutboxBytes = 8 * 1024 * 1024;
  static constexpr std::int32_t kOutboxEntries = 2'147'483'647;
  static constexpr std::int64_t kPumpWindow = 2 * 1024 * 1024;
  static constexpr char kVersion[] = "0.1.0";

  // The two reasons a session that came up ends with.
  static constexpr char kClosedByAgent[] = "closed by the agent";
  static constexpr char kSessionTaskFailed[] = "session task failed";

  // `plane` runs the data plane of every session; coroutines and blocks run on `executor`; the
  // blocks come from `kinds`. `plane` and `kinds` must outlive every task of the connection.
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

  // A session's outbox (8 MiB, no entry limit) whose drops count into `drops` and are logged
  // ("outbox dropped chunks") as soon as a line is due.
  std::shared_ptr<corvan::link::Outbox> MakeOutbox(std::shared_ptr<OutboxDrops> drops) const;

  // Sends outbox entries as binary frames, each once, within the in-flight window. Any failure,
  // cancellation included, ends it.
  static boost::asio::awaitable<void> PumpAsync(Rpc& rpc, corvan::link::Outbox& outbox,
                                                corvan::core::CancelToken token);

  // Waits for a task, absorbing the failures that ending a session produces (cancellation, I/O,
  // socket, invalid operation and disposed objects); any other failure is thrown.
  static boost::asio::awaitable<void> Quiet(const corvan::core::Task<void>& task);

  // One request for the agent list; an error reply logs "could not fetch the agent list".
  boost::asio::awaitable<void> RefreshDirectoryAsync(Rpc& rpc, corvan::core::CancelToken token);

  // Every 10 s a periodic flush of the line tasks, the outbox's drop line when one is due, and at
  // least every 30 s one clock round.
  boost::asio::awaitable<void> MaintainAsync(Rpc& rpc, ConnectionSession& session,
                                             ClockEstimator& estimator, OutboxDrops& drops,
                                             corvan::core::CancelToken token);

  // The routes every session serves; one router for all connections.
  static std::shared_ptr<const Router> BuildRouter();

 private:
  const std::shared_ptr<const ConnectionEnv> env_;
  const BootstrapAgent agent_;
  measurement::DataPlaneThread& plane_;
  const boost::asio::any_io_executor executor_;
  const measurement::BlockTable& kinds_;
};

}  // namespace tessal::probe
