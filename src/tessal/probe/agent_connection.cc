#include "tessal/probe/agent_connection.h"

#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/errors.h"
#include "corvan/core/task.h"
#include "corvan/core/wait_or_stopped.h"
#include "corvan/link/peer_connector.h"
#include "corvan/link/tls_frame_transport.h"
#include "tessal/probe/agent_session.h"
#include "tessal/probe/session_rules.h"

namespace tessal::probe {

namespace {

namespace asio = boost::asio;
namespace core = corvan::core;

std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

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
      env_->log->Warn("agent connection failed",
                      {{"agent", agent_.agent_id}, {"err", MessageOf(failure)}});
    }
    if (!co_await core::WaitOrStopped(env_->time.DelayAsync(backoff.Next(), token), token)) {
      co_return;
    }
  }
}

asio::awaitable<std::string> AgentConnection::RunOnceAsync(core::Backoff& backoff,
                                                           core::CancelToken token) {
  if (agent_.tcp_port < 1 || agent_.tcp_port > 65535) {
    throw core::InvalidOperation("the agent's tcp_port is outside 1..65535");
  }
  const std::vector<std::uint8_t> pin = core::Base64::Decode(agent_.spki);
  auto [transport, info] = co_await corvan::link::PeerConnector::ConnectAsync(
      agent_.host, static_cast<std::uint16_t>(agent_.tcp_port), pin, *env_->identity,
      env_->probe_id, std::string(kVersion), corvan::link::TlsFrameTransport::kDefaultMaxFrame,
      env_->time, token);
  // The session's parts and tasks live on a strand of their own; its blocks on the pool.
  AgentSession session(env_, agent_, plane_, asio::make_strand(executor_), executor_, kinds_,
                       std::move(transport), info);
  co_return co_await core::Spawn(session.Strand(), session.LiveAsync(backoff, token)).JoinAsync();
}

}  // namespace tessal::probe
