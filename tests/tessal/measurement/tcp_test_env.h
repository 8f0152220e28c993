// A loopback agent for the tests of the TCP kinds: one data session, an acceptor on 127.0.0.1 or
// ::1 serving plain and TLS links on one port with a certificate made at test time, and a table
// of responders by stream id; plus the probe's side of the same session.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/link/tls_test_util.h"
#include "support/manual_time_source.h"
#include "support/measurement/recording_fragment_sink.h"
#include "tessal/measurement/agent_side/tcp_acceptor.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/data_session.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/measurement/tcp_link.h"
#include "tessal/measurement/tcp_messages.h"

namespace tessal::measurement::testing {

namespace asio = boost::asio;

inline std::shared_ptr<const DataSession> MakeTestSession(std::uint64_t id = 0x1122334455667788) {
  auto session = std::make_shared<DataSession>();
  session->id = id;
  for (std::uint8_t i = 0; i < 32; ++i)
    session->key.push_back(static_cast<std::uint8_t>(7 * i + 1));
  return session;
}

class TcpTestAgent {
 public:
  // Presents `tls` on TLS links, or a self-signed certificate of its own key.
  TcpTestAgent(corvan::core::IoPool& pool, corvan::core::ITimeSource& time,
               const asio::ip::address& address,
               std::shared_ptr<const DataSession> session = MakeTestSession(),
               std::shared_ptr<asio::ssl::context> tls = nullptr)
      : pool_(pool),
        identity_(corvan::link::testing::MakeSelfSigned()),
        session_(std::move(session)) {
    TcpAcceptor::Options options;
    options.endpoint = asio::ip::tcp::endpoint(address, 0);
    options.tls = tls ? std::move(tls)
                      : corvan::link::testing::MakeServerContext(identity_.key.get(),
                                                                 identity_.certificate.get());
    // No session tickets: a probe that only sends would leave them unread and its close would
    // reset the connection under the last bytes in flight.
    SSL_CTX_set_num_tickets(options.tls->native_handle(), 0);
    options.sessions = std::make_shared<SingleSession>(session_);
    options.responders = responders_;
    options.time = &time;
    acceptor_ = std::make_unique<TcpAcceptor>(pool.GetExecutor(), std::move(options));
    acceptor_->Start();
  }
  ~TcpTestAgent() { Stop(); }

  void Stop() {
    if (!stopped_) {
      stopped_ = true;
      corvan::core::Spawn(pool_.GetExecutor(), acceptor_->StopAsync()).Get();
    }
  }

  std::uint16_t Port() const { return acceptor_->Port(); }
  const TcpAcceptor::Counts& Seen() const { return acceptor_->Seen(); }
  const std::shared_ptr<TcpResponders>& Responders() const { return responders_; }
  const std::shared_ptr<const DataSession>& Session() const { return session_; }
  // The pin of its own key.
  std::vector<std::uint8_t> Pin() const { return identity_.Pin(); }

 private:
  corvan::core::IoPool& pool_;
  corvan::link::testing::TestIdentity identity_;
  std::shared_ptr<const DataSession> session_;
  std::shared_ptr<TcpResponders> responders_ = TcpResponders::Create();
  std::unique_ptr<TcpAcceptor> acceptor_;
  bool stopped_ = false;
};

// The probe's view of the same agent.
inline LinkEnv ProbeLinkEnv(const MonoClock& clock, const asio::ip::address& address,
                            std::shared_ptr<const DataSession> session,
                            std::optional<std::vector<std::uint8_t>> pin) {
  LinkEnv env;
  env.clock = &clock;
  env.peer_address = address;
  env.peer_spki = std::move(pin);
  env.sessions = [session] { return session; };
  return env;
}

// Accepts one TLS connection of `server` (nothing when its handshake failed).
inline std::shared_ptr<corvan::link::TlsStream> AcceptTls(
    corvan::link::testing::TlsTestServer& server, const asio::any_io_executor& executor) {
  auto accept = [](corvan::link::testing::TlsTestServer& s)
      -> asio::awaitable<std::shared_ptr<corvan::link::TlsStream>> {
    co_return co_await s.AcceptAsync();
  };
  return corvan::core::Spawn(executor, accept(server)).Get();
}

// The failure of a task, or nullptr.
template <class T>
std::exception_ptr FailureOf(const corvan::core::Task<T>& task) {
  try {
    task.Get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

template <class E>
bool FailsWith(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// A responder that echoes the connection's first message, then closes it.
inline asio::awaitable<void> EchoOnceThenClose(std::shared_ptr<TcpConnection> connection,
                                               corvan::core::CancelToken token) {
  TcpMessageReader reader(connection->Channel());
  TcpMessageWriter writer(connection->Channel());
  corvan::core::CancelRegistration cancel = connection->Channel().CancelOn(token);
  auto message = co_await reader.ReadAsync(token);
  if (message) co_await writer.WriteAsync(*message, token);
}

// Waits until `done` holds, checking every millisecond, for at most 20 s of real time: for
// outcomes that arrive over loopback sockets, never for time to pass.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline BlockSpec MakeSpec(std::string_view kind, std::string_view params, std::uint32_t stream_id,
                          std::int32_t port) {
  const boost::json::object supplied = boost::json::parse(params).as_object();
  FragmentScope scope;
  scope.task = protocol::TaskId("task-1");
  auto spec = BlockSpec::TryCreate(kind, &supplied, stream_id, port, scope);
  if (!spec) throw std::logic_error("test spec does not resolve");
  return *spec;
}

// The presence flags of a nullable column of a shipped stream (every row present when the
// column carries none).
inline std::vector<bool> Presence(const tessal::testing::ShippedFragment& fragment,
                                  const std::string& stream, const std::string& column) {
  const protocol::RawStream* rows = fragment.Stream(stream);
  if (rows == nullptr) return {};
  const protocol::RawColumn* found = rows->FindColumn(column);
  if (found == nullptr) return {};
  if (found->present) return *found->present;
  return std::vector<bool>(static_cast<std::size_t>(rows->count), true);
}

// A probe and an agent on loopback sharing one data session, with the manual time source.
class TcpKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }
  void TearDown() override {
    for (auto& block : running_) StopBlock(block);
  }

  TcpTestAgent& StartAgent(const char* address = "127.0.0.1") {
    agent_ =
        std::make_unique<TcpTestAgent>(pool_, time_, asio::ip::make_address(address), session_);
    return *agent_;
  }

  BlockEnv ProbeEnv(const char* address = "127.0.0.1") {
    BlockEnv env;
    env.clock = clock_;
    env.sessions = [session = session_] { return session; };
    env.peer_address = asio::ip::make_address(address);
    env.peer_spki = agent_ ? agent_->Pin() : std::vector<std::uint8_t>(32, 0);
    env.sink = sink_;
    return env;
  }

  BlockEnv AgentEnv() {
    BlockEnv env;
    env.clock = clock_;
    env.sessions = [session = session_] { return session; };
    env.tcp_responders = agent_->Responders();
    env.sink = agent_sink_;
    return env;
  }

  std::shared_ptr<RunningBlock> Start(std::shared_ptr<IBlock> block) {
    auto running = RunningBlock::Start(pool_.GetExecutor(), std::move(block), "block");
    running_.push_back(running);
    return running;
  }

  // Stops a started block; its failure, if any.
  std::exception_ptr StopBlock(const std::shared_ptr<RunningBlock>& block) {
    std::exception_ptr failure;
    try {
      corvan::core::Spawn(pool_.GetExecutor(), block->StopAsync()).Get();
    } catch (...) {
      failure = std::current_exception();
    }
    return failure;
  }

  // Moves time on by `step` once the code under test has armed `pending` alarms.
  void Tick(std::chrono::nanoseconds step, std::size_t pending) {
    time_.WaitForPending(pending);
    time_.Advance(step);
  }

  corvan::core::IoPool pool_{4};
  corvan::testing::ManualTimeSource time_;
  std::shared_ptr<MonoClock> clock_ = std::make_shared<MonoClock>(time_);
  std::shared_ptr<const DataSession> session_ = MakeTestSession();
  std::shared_ptr<tessal::testing::RecordingFragmentSink> sink_ =
      std::make_shared<tessal::testing::RecordingFragmentSink>();
  std::shared_ptr<tessal::testing::RecordingFragmentSink> agent_sink_ =
      std::make_shared<tessal::testing::RecordingFragmentSink>();
  std::unique_ptr<TcpTestAgent> agent_;
  std::vector<std::shared_ptr<RunningBlock>> running_;
};

}  // namespace tessal::measurement::testing
