#include "tessal/probe/agent_session.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/errors.h"
#include "corvan/core/time_source.h"
#include "corvan/rpc/rpc_records.h"
#include "tessal/probe/session_rules.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::probe {

namespace {

namespace asio = boost::asio;
namespace core = corvan::core;
namespace rpc = corvan::rpc;
using SessionRef = AgentSession::SessionRef;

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

std::shared_ptr<const measurement::DataSession> MakeDataSession(
    const corvan::link::PeerSessionInfo& info) {
  auto data = std::make_shared<measurement::DataSession>();
  data->key.assign(info.credentials.Key().begin(), info.credentials.Key().end());
  data->id = info.credentials.SessionIdValue();
  return data;
}

// The any-address of the agent's family: one ephemeral port that reaches the agent.
asio::ip::address BindAddressFor(const asio::ip::address& remote) {
  return remote.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                        : asio::ip::address(asio::ip::address_v4::any());
}

}  // namespace

struct AgentSession::DataPlane {
  DataPlane(std::shared_ptr<const ConnectionEnv> owner_env, measurement::DataPlaneThread& plane,
            std::shared_ptr<const measurement::DataSession> session,
            const asio::ip::address& remote)
      : env(std::move(owner_env)),
        sessions(std::move(session)),
        mux(plane, sessions, nullptr, *env->clock, counters, *env->log, BindAddressFor(remote)) {}

  const std::shared_ptr<const ConnectionEnv> env;
  measurement::SingleSession sessions;
  measurement::DataPlaneCounters counters;
  measurement::UdpMux mux;
};

AgentSession::AgentSession(std::shared_ptr<const ConnectionEnv> env, const BootstrapAgent& agent,
                           measurement::DataPlaneThread& plane, asio::any_io_executor strand,
                           asio::any_io_executor pool, const measurement::BlockTable& kinds,
                           std::shared_ptr<rpc::IRpcTransport> transport,
                           const corvan::link::PeerSessionInfo& info)
    : env_(std::move(env)),
      agent_id_(agent.agent_id),
      strand_(std::move(strand)),
      data_session_(MakeDataSession(info)),
      mux_([&] {
        auto parts = std::make_shared<DataPlane>(env_, plane, data_session_, info.remote.address());
        return std::shared_ptr<measurement::UdpMux>(parts, &parts->mux);
      }()),
      drops_(std::make_shared<OutboxDrops>()),
      outbox_(MakeOutbox(env_, agent_id_, drops_)),
      estimator_(std::make_shared<ClockEstimator>()),
      shipper_(std::make_shared<FragmentShipper>(outbox_, estimator_, env_->time,
                                                 core::NodeId(agent_id_),
                                                 protocol::ProbeId(env_->probe_id), env_->log)),
      session_([&] {
        measurement::BlockEnv block_env;
        block_env.clock = env_->clock;
        block_env.log = env_->log;
        block_env.sessions = [data = data_session_] { return data; };
        block_env.udp = mux_;
        block_env.peer_address = info.remote.address();
        block_env.peer_spki = core::Base64::Decode(agent.spki);
        block_env.sink = shipper_;
        block_env.max_test_mbps = env_->limits.max_test_mbps;
        block_env.max_total_pps = env_->limits.max_total_pps;
        return std::make_shared<ConnectionSession>(std::move(block_env), outbox_, env_,
                                                   std::move(pool), kinds);
      }()),
      rpc_([&] {
        static const std::shared_ptr<const Router> router = BuildRouter();
        auto made =
            std::make_unique<Rpc>(std::move(transport), router, session_, env_->time, strand_);
        made->SetOnBinaryFrame(IgnoreBinaryFrame);
        return made;
      }()) {}

std::shared_ptr<const AgentSession::Router> AgentSession::BuildRouter() {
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

asio::awaitable<void> AgentSession::StartAsync(core::Backoff& backoff, core::CancelToken token) {
  mux_->Bind();
  tasks_ = std::make_unique<core::TaskScope>(strand_, std::move(token));
  const core::CancelToken session_token = tasks_->Token();
  rpc_task_ = tasks_->Spawn(Quiet(rpc_->RunAsync(session_token)));
  udp_task_ = tasks_->Spawn(Quiet(mux_->RunAsync(session_token)));
  pump_task_ = tasks_->Spawn(Quiet(PumpAsync(*rpc_, *outbox_, session_token)));

  co_await SyncClockAsync(*rpc_, *env_->clock, *estimator_, kStartClockRounds, session_token);
  backoff.Reset();
  env_->log->Info("agent session up",
                  {{"agent", agent_id_}, {"offset_us", estimator_->OffsetUs()}});
  co_await RefreshDirectoryAsync(*env_, agent_id_, *rpc_, session_token);
  maintain_task_ = tasks_->Spawn(Quiet(
      MaintainAsync(*env_, agent_id_, *rpc_, *session_, *estimator_, *drops_, session_token)));
}

asio::awaitable<std::string> AgentSession::RunAsync() {
  std::vector<core::TaskBase> tasks{rpc_task_, udp_task_, pump_task_, maintain_task_};
  const std::size_t first = co_await core::WhenAnyAsync(std::move(tasks), core::CancelToken());
  tasks_->Cancel();
  co_await tasks_->JoinAsync();
  if (const std::exception_ptr failure = tasks_->FirstFailure()) std::rethrow_exception(failure);
  co_return first == 0 ? std::string(kClosedByAgent) : std::string(kSessionTaskFailed);
}

asio::awaitable<void> AgentSession::StopAsync() {
  std::exception_ptr first;
  if (tasks_) tasks_->Cancel();
  try {
    co_await session_->StopAllAsync();
  } catch (...) {
    first = std::current_exception();
  }
  // The tasks refer to the session's objects: they end before those go.
  if (tasks_) {
    co_await tasks_->JoinAsync();
    if (!first) first = tasks_->FirstFailure();
  }
  try {
    co_await rpc_->DisposeAsync();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  mux_->Dispose();
  // What the outbox dropped since its last line is lost with it: said once more at the end.
  if (const auto line = drops_->Rest()) LogDrops(*env_->log, agent_id_, *line);
  if (first) std::rethrow_exception(first);
}

asio::awaitable<std::string> AgentSession::LiveAsync(core::Backoff& backoff,
                                                     core::CancelToken token) {
  std::string reason;
  std::exception_ptr failure;
  try {
    co_await StartAsync(backoff, std::move(token));
    reason = co_await RunAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr teardown_failure;
  try {
    co_await StopAsync();
  } catch (...) {
    teardown_failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (teardown_failure) std::rethrow_exception(teardown_failure);
  co_return reason;
}

std::shared_ptr<corvan::link::Outbox> AgentSession::MakeOutbox(
    std::shared_ptr<const ConnectionEnv> env, std::string agent_id,
    std::shared_ptr<OutboxDrops> drops) {
  auto outbox = std::make_shared<corvan::link::Outbox>(kOutboxBytes, kOutboxEntries);
  // A block that outlives its stop may still ship into the outbox: the handler holds what it
  // uses.
  outbox->SetDropped([env = std::move(env), agent = std::move(agent_id), drops = std::move(drops)](
                         std::int32_t chunks, std::int64_t bytes) {
    drops->Add(chunks, bytes);
    if (const auto line = drops->Due(env->time.MonoNow())) LogDrops(*env->log, agent, *line);
  });
  return outbox;
}

asio::awaitable<void> AgentSession::PumpAsync(Rpc& rpc, corvan::link::Outbox& outbox,
                                              core::CancelToken token) {
  while (!token.IsCancellationRequested()) {
    rpc::SharedBytes frame = co_await outbox.TakeNextAsync(kPumpWindow, token);
    co_await rpc.Transport().SendAsync(rpc::RpcFrame::FromBinary(std::move(frame)), token);
  }
  throw core::OperationCanceled();
}

asio::awaitable<void> AgentSession::Quiet(asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (const core::OperationCanceled&) {
  } catch (const core::IoError&) {
  } catch (const core::SocketError&) {
  } catch (const core::InvalidOperation&) {  // disposed objects included
  }
}

asio::awaitable<void> AgentSession::RefreshDirectoryAsync(const ConnectionEnv& env,
                                                          std::string agent_id, Rpc& rpc,
                                                          core::CancelToken token) {
  protocol::ProbeAgentsParams params;
  params.have_version = env.directory->Version();
  const core::Result<protocol::ProbeAgentsResult> result =
      co_await rpc.RequestAsync<protocol::ProbeAgentsResult>("tessal.probe.agents", params,
                                                             std::move(token));
  if (result.error) {
    env.log->Warn("could not fetch the agent list",
                  {{"agent", agent_id}, {"err", result.error->code.ToString()}});
    co_return;
  }
  co_await env.directory->ApplyAsync(result.value);
}

asio::awaitable<void> AgentSession::MaintainAsync(const ConnectionEnv& env, std::string agent_id,
                                                  Rpc& rpc, ConnectionSession& session,
                                                  ClockEstimator& estimator, OutboxDrops& drops,
                                                  core::CancelToken token) {
  core::PeriodicTimer timer(env.time, kMaintainPeriod);
  std::int64_t last_resync = env.clock->NowUs();
  constexpr double kResyncUs = std::chrono::microseconds(kClockResyncEvery).count();
  for (;;) {
    co_await timer.WaitForNextTickAsync(token);
    session.FlushLineTasks();
    if (const auto line = drops.Due(env.time.MonoNow())) LogDrops(*env.log, agent_id, *line);
    if (static_cast<double>(env.clock->NowUs() - last_resync) >= kResyncUs) {
      last_resync = env.clock->NowUs();
      co_await SyncClockAsync(rpc, *env.clock, estimator, 1, token);
    }
  }
}

}  // namespace tessal::probe
