#include "tessal/probe/agent_connection.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/errors.h"
#include "corvan/core/time_source.h"
#include "corvan/link/peer_connector.h"
#include "corvan/link/tls_frame_transport.h"
#include "corvan/rpc/rpc_records.h"
#include "tessal/measurement/udp_mux.h"
#include "tessal/probe/fragment_shipper.h"
#include "tessal/probe/session_rules.h"
#include "tessal/protocol/tessal_json.h"

// g++ 12 takes the frame allocation of long coroutines for a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessal::probe {

namespace {

namespace asio = boost::asio;
namespace core = corvan::core;
namespace rpc = corvan::rpc;
using SessionRef = AgentConnection::SessionRef;

// ---- routes ----

asio::awaitable<core::Result<rpc::StateSyncResult>> HandleStateSyncAsync(
    SessionRef& session, rpc::StateSyncParams params, core::CancelToken) {
  rpc::StateSyncResult result;
  result.applied_version = params.version;
  if (params.type != std::optional<std::string>("line_task_set")) {
    co_return core::Result<rpc::StateSyncResult>::Ok(std::move(result));
  }
  // A missing doc is taken like a null one.
  std::optional<protocol::LineTaskSet> set =
      protocol::TessalJsonContext::ReadDocument<protocol::LineTaskSet>(params.doc);
  if (!set) {
    co_return core::Result<rpc::StateSyncResult>::Fail(core::ErrorCode::InvalidParams,
                                                       "line_task_set could not be parsed");
  }
  std::vector<rpc::RejectedItem> rejected = co_await session->ApplyAsync(*set);
  for (auto& item : rejected) result.rejected->push_back(std::move(item));
  co_return core::Result<rpc::StateSyncResult>::Ok(std::move(result));
}

asio::awaitable<core::Result<protocol::TestPhaseStartResult>> HandleTestPhase(
    SessionRef& session, protocol::TestPhaseStartParams params, core::CancelToken) {
  protocol::TestPhaseStartResult result;
  std::string reason;
  result.accepted = session->StartPhase(params, &reason);
  if (!reason.empty()) result.reason = std::move(reason);
  co_return core::Result<protocol::TestPhaseStartResult>::Ok(result);
}

asio::awaitable<core::Result<protocol::TestPhaseEndResult>> HandleTestPhaseEndAsync(
    SessionRef& session, protocol::TestPhaseEndParams params, core::CancelToken token) {
  protocol::TestPhaseEndResult result;
  result.fragments = co_await session->EndPhaseAsync(params, std::move(token));
  co_return core::Result<protocol::TestPhaseEndResult>::Ok(result);
}

asio::awaitable<void> HandleTestAbortAsync(SessionRef& session, protocol::TestAbortParams params,
                                           core::CancelToken) {
  co_await session->AbortAsync(params.test_id);
}

asio::awaitable<void> HandleAgentsChanged(SessionRef& session, protocol::ProbeAgentsResult params,
                                          core::CancelToken) {
  co_await session->Env().directory->ApplyAsync(std::move(params));
}

asio::awaitable<void> HandleOutboxAck(SessionRef& session, rpc::OutboxAckParams params,
                                      core::CancelToken) {
  const std::vector<corvan::link::OutboxId> ids = AckedIds(params);
  session->Outbox().Ack(ids);
  co_return;
}

void LogDrops(core::INodeLog& log, const std::string& agent, const OutboxDrops::Line& line) {
  log.Warn(OutboxDrops::kMessage,
           {{"agent", agent}, {"chunks", line.chunks}, {"bytes", line.bytes}});
}

asio::awaitable<void> IgnoreBinaryFrame(rpc::SharedBytes, core::CancelToken) { co_return; }

// What one session owns besides its RPC session; kept by shared pointers, so a block that
// outlives its stop bound still finds everything it refers to.
struct MuxParts {
  explicit MuxParts(std::shared_ptr<const measurement::DataSession> session)
      : sessions(std::move(session)) {}
  measurement::SingleSession sessions;
  measurement::DataPlaneCounters counters;
};

}  // namespace

AgentConnection::AgentConnection(std::shared_ptr<const ConnectionEnv> env, BootstrapAgent agent,
                                 measurement::DataPlaneThread& plane,
                                 boost::asio::any_io_executor executor,
                                 const measurement::BlockTable& kinds)
    : env_(std::move(env)),
      agent_(std::move(agent)),
      plane_(plane),
      executor_(std::move(executor)),
      kinds_(kinds) {}

std::shared_ptr<const AgentConnection::Router> AgentConnection::BuildRouter() {
  auto router = std::make_shared<Router>();
  router->On<rpc::StateSyncParams, rpc::StateSyncResult>("corvan.state.sync", HandleStateSyncAsync)
      .On<protocol::TestPhaseStartParams, protocol::TestPhaseStartResult>("tessal.test.phase",
                                                                          HandleTestPhase)
      .On<protocol::TestPhaseEndParams, protocol::TestPhaseEndResult>("tessal.test.phase_end",
                                                                      HandleTestPhaseEndAsync)
      .OnNotify<protocol::TestAbortParams>("tessal.test.abort", HandleTestAbortAsync)
      .OnNotify<protocol::ProbeAgentsResult>("tessal.probe.agents_changed", HandleAgentsChanged)
      .OnNotify<rpc::OutboxAckParams>("corvan.outbox.ack", HandleOutboxAck);
  return router;
}

asio::awaitable<void> AgentConnection::RunAsync(core::CancelToken token) {
  core::Backoff backoff(kBackoffInitial, kBackoffMax);
  while (!token.IsCancellationRequested()) {
    std::exception_ptr failure;
    try {
      const std::string reason = co_await RunOnceAsync(backoff, token);
      env_->log->Warn("agent session ended", {{"agent", agent_.agent_id}, {"err", reason}});
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (DecideAfterFailure(failure, token.IsCancellationRequested()) == AfterFailure::Stop) {
        co_return;
      }
      std::string message = "unknown failure";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
      env_->log->Warn("agent connection failed", {{"agent", agent_.agent_id}, {"err", message}});
    }
    bool stopped = false;
    try {
      co_await env_->time.DelayAsync(backoff.Next(), token);
    } catch (const core::OperationCanceled&) {
      stopped = true;
    }
    if (stopped) co_return;
  }
}

asio::awaitable<std::string> AgentConnection::RunOnceAsync(core::Backoff& backoff,
                                                           core::CancelToken token) {
  if (agent_.tcp_port < 1 || agent_.tcp_port > 65535) {
    throw core::InvalidOperation("the agent's tcp_port is outside 1..65535");
  }
  std::vector<std::uint8_t> pin = core::Base64::Decode(agent_.spki);
  auto connected = co_await corvan::link::PeerConnector::ConnectAsync(
      agent_.host, static_cast<std::uint16_t>(agent_.tcp_port), pin, *env_->identity,
      env_->probe_id, std::string(kVersion), kMaxFrameBytes, env_->time, token);
  const std::shared_ptr<corvan::link::TlsFrameTransport> transport = std::move(connected.first);
  const corvan::link::PeerSessionInfo info = std::move(connected.second);

  // From here on the transport has to be released on every way out.
  std::shared_ptr<measurement::UdpMux> mux;
  std::shared_ptr<corvan::link::Outbox> outbox;
  std::shared_ptr<ClockEstimator> estimator;
  std::shared_ptr<ConnectionSession> session;
  std::unique_ptr<Rpc> rpc;
  const auto drops = std::make_shared<OutboxDrops>();
  std::exception_ptr setup_failure;
  try {
    auto data = std::make_shared<measurement::DataSession>();
    data->key.assign(info.credentials.Key().begin(), info.credentials.Key().end());
    data->id = info.credentials.SessionIdValue();
    std::shared_ptr<const measurement::DataSession> data_session = data;

    const asio::ip::address remote = info.remote.address();
    const asio::ip::address bind = remote.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                  : asio::ip::address(asio::ip::address_v4::any());
    auto parts = std::make_shared<MuxParts>(data_session);
    auto env = env_;
    mux = std::shared_ptr<measurement::UdpMux>(
        new measurement::UdpMux(plane_, parts->sessions, nullptr, *env->clock, parts->counters,
                                *env->log, bind),
        [parts, env](measurement::UdpMux* m) { delete m; });
    mux->Bind();

    outbox = MakeOutbox(drops);
    estimator = std::make_shared<ClockEstimator>();
    auto shipper = std::make_shared<FragmentShipper>(outbox, estimator, env_->time,
                                                     corvan::core::NodeId(agent_.agent_id),
                                                     protocol::ProbeId(env_->probe_id), env_->log);

    measurement::BlockEnv block_env;
    block_env.clock = env_->clock;
    block_env.log = env_->log;
    block_env.sessions = [data_session] { return data_session; };
    block_env.udp = mux;
    block_env.peer_address = remote;
    block_env.peer_spki = core::Base64::Decode(agent_.spki);
    block_env.sink = shipper;
    block_env.max_test_mbps = env_->limits.max_test_mbps;
    block_env.max_total_pps = env_->limits.max_total_pps;

    session =
        std::make_shared<ConnectionSession>(std::move(block_env), outbox, env_, executor_, kinds_);
    static const std::shared_ptr<const Router> router = BuildRouter();
    rpc = std::make_unique<Rpc>(transport, router, session, env_->time, executor_);
    rpc->SetOnBinaryFrame(IgnoreBinaryFrame);
  } catch (...) {
    setup_failure = std::current_exception();
  }
  if (setup_failure) {
    co_await transport->DisposeAsync();
    if (mux) mux->Dispose();
    std::rethrow_exception(setup_failure);
  }

  core::CancelSource linked{token};
  const core::CancelToken session_token = linked.Token();
  const core::Task<void> rpc_task = core::Spawn(executor_, rpc->RunAsync(session_token));
  const core::Task<void> udp_task = core::Spawn(executor_, mux->RunAsync(session_token));
  const core::Task<void> pump_task =
      core::Spawn(executor_, PumpAsync(*rpc, *outbox, session_token));
  core::Task<void> maintain_task;

  std::string reason;
  std::exception_ptr failure;
  try {
    co_await SyncClockAsync(*rpc, *env_->clock, *estimator, kStartClockRounds, session_token);
    backoff.Reset();
    env_->log->Info("agent session up",
                    {{"agent", agent_.agent_id}, {"offset_us", estimator->OffsetUs()}});
    co_await RefreshDirectoryAsync(*rpc, session_token);
    maintain_task =
        core::Spawn(executor_, MaintainAsync(*rpc, *session, *estimator, *drops, session_token));
    std::vector<core::TaskBase> tasks;
    tasks.push_back(rpc_task);
    tasks.push_back(udp_task);
    tasks.push_back(pump_task);
    tasks.push_back(maintain_task);
    const std::size_t first = co_await core::WhenAnyAsync(std::move(tasks), core::CancelToken());
    linked.Cancel();
    co_await Quiet(rpc_task);
    co_await Quiet(udp_task);
    co_await Quiet(pump_task);
    co_await Quiet(maintain_task);
    reason = first == 0 ? std::string(kClosedByAgent) : std::string(kSessionTaskFailed);
  } catch (...) {
    failure = std::current_exception();
  }

  // The teardown: every step runs even when one fails; the first failure is thrown after all.
  linked.Cancel();
  std::exception_ptr teardown_failure;
  try {
    co_await session->StopAllAsync();
  } catch (...) {
    teardown_failure = std::current_exception();
  }
  // The maintenance loop refers to the session's objects: it ends before they go.
  std::vector<const core::Task<void>*> tasks;
  tasks.push_back(&rpc_task);
  tasks.push_back(&udp_task);
  tasks.push_back(&pump_task);
  tasks.push_back(&maintain_task);
  for (const core::Task<void>* task : tasks) {
    try {
      co_await Quiet(*task);
    } catch (...) {
      if (!teardown_failure) teardown_failure = std::current_exception();
    }
  }
  try {
    co_await rpc->DisposeAsync();
  } catch (...) {
    if (!teardown_failure) teardown_failure = std::current_exception();
  }
  mux->Dispose();
  // What the outbox dropped since its last line is lost with it: said once more at the end.
  if (const auto line = drops->Rest()) LogDrops(*env_->log, agent_.agent_id, *line);
  if (failure) std::rethrow_exception(failure);
  if (teardown_failure) std::rethrow_exception(teardown_failure);
  co_return reason;
}

std::shared_ptr<corvan::link::Outbox> AgentConnection::MakeOutbox(
    std::shared_ptr<OutboxDrops> drops) const {
  auto outbox = std::make_shared<corvan::link::Outbox>(kOutboxBytes, kOutboxEntries);
  // A block that outlives its stop may still ship into the outbox: the handler holds what it
  // uses.
  outbox->SetDropped([env = env_, agent = agent_.agent_id, drops = std::move(drops)](
                         std::int32_t chunks, std::int64_t bytes) {
    drops->Add(chunks, bytes);
    if (const auto line = drops->Due(env->time.MonoNow())) LogDrops(*env->log, agent, *line);
  });
  return outbox;
}

asio::awaitable<void> AgentConnection::PumpAsync(Rpc& rpc, corvan::link::Outbox& outbox,
                                                 core::CancelToken token) {
  while (!token.IsCancellationRequested()) {
    rpc::SharedBytes frame = co_await outbox.TakeNextAsync(kPumpWindow, token);
    co_await rpc.Transport().SendAsync(rpc::RpcFrame::FromBinary(std::move(frame)), token);
  }
  throw core::OperationCanceled();
}

asio::awaitable<void> AgentConnection::Quiet(const core::Task<void>& task) {
  if (!task.Valid()) co_return;
  try {
    co_await task.JoinAsync();
  } catch (const core::OperationCanceled&) {
  } catch (const core::IoError&) {
  } catch (const core::SocketError&) {
  } catch (const core::InvalidOperation&) {  // disposed objects included
  }
}

asio::awaitable<void> AgentConnection::RefreshDirectoryAsync(Rpc& rpc, core::CancelToken token) {
  protocol::ProbeAgentsParams params;
  params.have_version = env_->directory->Version();
  const core::Result<protocol::ProbeAgentsResult> result =
      co_await rpc.RequestAsync<protocol::ProbeAgentsResult>("tessal.probe.agents", params,
                                                             std::move(token));
  if (result.error) {
    env_->log->Warn("could not fetch the agent list",
                    {{"agent", agent_.agent_id}, {"err", result.error->code.ToString()}});
    co_return;
  }
  co_await env_->directory->ApplyAsync(result.value);
}

asio::awaitable<void> AgentConnection::MaintainAsync(Rpc& rpc, ConnectionSession& session,
                                                     ClockEstimator& estimator, OutboxDrops& drops,
                                                     core::CancelToken token) {
  core::PeriodicTimer timer(env_->time, kMaintainPeriod);
  std::int64_t last_resync = env_->clock->NowUs();
  constexpr double kResyncUs = std::chrono::microseconds(kClockResyncEvery).count();
  for (;;) {
    co_await timer.WaitForNextTickAsync(token);
    session.FlushLineTasks();
    if (const auto line = drops.Due(env_->time.MonoNow())) {
      LogDrops(*env_->log, agent_.agent_id, *line);
    }
    if (static_cast<double>(env_->clock->NowUs() - last_resync) >= kResyncUs) {
      last_resync = env_->clock->NowUs();
      co_await SyncClockAsync(rpc, *env_->clock, estimator, 1, token);
    }
  }
}

}  // namespace tessal::probe
