// One authenticated session of an agent connection, from the connected transport to the last
// teardown step: it owns the data-plane pieces, the outbox, the clock estimator, the fragment
// shipper, the connection session and the RPC session, starts the session's four tasks, tells
// which of them ended first, and stops it all again. The agent connection makes one per pass.
//
//   AgentSession session(env, agent, plane, strand, pool, kinds, std::move(transport), info);
//   // on `strand`, what LiveAsync does:
//   co_await session.StartAsync(backoff, token);  // bind, tasks, clock rounds, agent list
//   std::string reason = co_await session.RunAsync();
//   co_await session.StopAsync();                 // every step, also after a failed start
//
// Threads. Everything the session owns is created, used and destroyed from its one strand:
// StartAsync, RunAsync and StopAsync, the RPC read loop and its dispatch task (so every route
// handler and with it every call into the ConnectionSession), the pump, the maintenance loop
// (line-task flushes, clock rounds) and the UDP task's coroutine. The line-task and phase tables
// of the ConnectionSession are therefore touched from the strand alone and take no lock. Off the
// strand run only the blocks' own tasks (on the control pool) and the multiplexer's receive loops
// and handlers (on the data-plane thread); neither reaches the session's tables. The locks that
// remain belong to pieces whose contract is any thread: a block may be flushed from any thread,
// so the shipper's outbox (taken by the pump, filled by flushes), the estimator (written by the
// clock rounds, read by every ship) and the drop counter (fed by the outbox's handler on the
// shipping thread) keep their own; the agent directory is shared by every connection.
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
#include "corvan/core/task_scope.h"
#include "corvan/link/outbox.h"
#include "corvan/link/peer_connector.h"
#include "corvan/rpc/rpc_router.h"
#include "corvan/rpc/rpc_session.h"
#include "tessal/measurement/block_catalog.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/measurement/udp_mux.h"
#include "tessal/probe/clock_sync.h"
#include "tessal/probe/config_files.h"
#include "tessal/probe/connection_env.h"
#include "tessal/probe/connection_session.h"
#include "tessal/probe/fragment_shipper.h"
#include "tessal/probe/outbox_drops.h"

namespace tessal::probe {

class AgentSession {
 public:
  // The state every route handler of a session receives.
  using SessionRef = std::shared_ptr<ConnectionSession>;
  using Rpc = corvan::rpc::RpcSession<SessionRef>;
  using Router = corvan::rpc::RpcRouter<SessionRef>;

  static constexpr std::chrono::seconds kMaintainPeriod{10};
  static constexpr std::chrono::seconds kClockResyncEvery{30};
  static constexpr int kStartClockRounds = 5;
  static constexpr std::int64_t kOutboxBytes = 8 * 1024 * 1024;
  static constexpr std::int32_t kOutboxEntries = 2'147'483'647;
  static constexpr std::int64_t kPumpWindow = 2 * 1024 * 1024;

  // The two reasons a session that came up ends with.
  static constexpr char kClosedByAgent[] = "closed by the agent";
  static constexpr char kSessionTaskFailed[] = "session task failed";

  // Builds every piece over the connected `transport` and the handshake's `info`; nothing runs
  // yet. `strand` is the session's own; blocks run on `pool` and come from `kinds`. `plane` and
  // `kinds` must outlive every task of the session.
  AgentSession(std::shared_ptr<const ConnectionEnv> env, const BootstrapAgent& agent,
               measurement::DataPlaneThread& plane, boost::asio::any_io_executor strand,
               boost::asio::any_io_executor pool, const measurement::BlockTable& kinds,
               std::shared_ptr<corvan::rpc::IRpcTransport> transport,
               const corvan::link::PeerSessionInfo& info);
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  const boost::asio::any_io_executor& Strand() const noexcept { return strand_; }

  // The start: binds the multiplexer, starts the RPC, UDP and pump tasks, runs the five clock
  // rounds, resets `backoff`, logs "agent session up", fetches the agent list and starts the
  // maintenance task. A failure is thrown; StopAsync must follow either way.
  boost::asio::awaitable<void> StartAsync(corvan::core::Backoff& backoff,
                                          corvan::core::CancelToken token);

  // Waits until the first of the four tasks (RPC, UDP, pump, maintenance, the earliest in this
  // order when several have ended) has ended, stops the others and waits for them: "closed by
  // the agent" when the RPC task came first, else "session task failed". A task's failure other
  // than those that ending a session produces (see Quiet) is thrown.
  boost::asio::awaitable<std::string> RunAsync();

  // The teardown, each step run even when one before failed: the tasks are cancelled, every block
  // is stopped shipping nothing, the tasks are awaited, the RPC session (with the transport) and
  // the multiplexer are disposed, and what the outbox dropped since its last line is logged. The
  // first failure is thrown after the last step.
  boost::asio::awaitable<void> StopAsync();

  // The three above in a row: the start and the run, then the teardown however they ended. The
  // reason, or the failure of the start or the run, else the teardown's.
  boost::asio::awaitable<std::string> LiveAsync(corvan::core::Backoff& backoff,
                                                corvan::core::CancelToken token);

  // ---- the session's parts, each usable on its own ----

  // A session's outbox (8 MiB, no entry limit) whose drops count into `drops` and are logged
  // ("outbox dropped chunks") as soon as a line is due.
  static std::shared_ptr<corvan::link::Outbox> MakeOutbox(std::shared_ptr<const ConnectionEnv> env,
                                                          std::string agent_id,
                                                          std::shared_ptr<OutboxDrops> drops);

  // Sends outbox entries as binary frames, each once, within the in-flight window. Any failure,
  // cancellation included, ends it.
  static boost::asio::awaitable<void> PumpAsync(Rpc& rpc, corvan::link::Outbox& outbox,
                                                corvan::core::CancelToken token);

  // Runs `work`, absorbing the failures that ending a session produces (cancellation, I/O,
  // socket, invalid operation and disposed objects); any other failure is thrown.
  static boost::asio::awaitable<void> Quiet(boost::asio::awaitable<void> work);

  // One request for the agent list; an error reply logs "could not fetch the agent list".
  static boost::asio::awaitable<void> RefreshDirectoryAsync(const ConnectionEnv& env,
                                                            std::string agent_id, Rpc& rpc,
                                                            corvan::core::CancelToken token);

  // Every 10 s a periodic flush of the line tasks, the outbox's drop line when one is due, and at
  // least every 30 s one clock round.
  static boost::asio::awaitable<void> MaintainAsync(const ConnectionEnv& env, std::string agent_id,
                                                    Rpc& rpc, ConnectionSession& session,
                                                    ClockEstimator& estimator, OutboxDrops& drops,
                                                    corvan::core::CancelToken token);

  // The routes every session serves; one router for all sessions.
  static std::shared_ptr<const Router> BuildRouter();

 private:
  // The multiplexer with what it refers to, in one allocation: a block holds the multiplexer
  // through an aliasing pointer, which keeps its data session, counters, clock and log alive
  // with it should the block outlive the session.
  struct DataPlane;

  const std::shared_ptr<const ConnectionEnv> env_;
  const std::string agent_id_;
  const boost::asio::any_io_executor strand_;
  const std::shared_ptr<const measurement::DataSession> data_session_;
  const std::shared_ptr<measurement::UdpMux> mux_;
  const std::shared_ptr<OutboxDrops> drops_;
  const std::shared_ptr<corvan::link::Outbox> outbox_;
  const std::shared_ptr<ClockEstimator> estimator_;
  const std::shared_ptr<FragmentShipper> shipper_;
  const std::shared_ptr<ConnectionSession> session_;
  // Owns the transport from here on.
  const std::unique_ptr<Rpc> rpc_;
  // The four tasks, made by StartAsync; its token is the session token, linked to the pass's.
  std::unique_ptr<corvan::core::TaskScope> tasks_;
  corvan::core::Task<void> rpc_task_;
  corvan::core::Task<void> udp_task_;
  corvan::core::Task<void> pump_task_;
  corvan::core::Task<void> maintain_task_;
};

}  // namespace tessal::probe
