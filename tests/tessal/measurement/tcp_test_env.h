// A loopback agent for the tests of the TCP kinds: one data session, an acceptor on 127.0.0.1 or
// ::1 serving plain and TLS links on one port with a certificate made at test time, and a table
// of responders by stream id; plus the probe's side of the same session.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/link/tls_test_util.h"
#include "support/manual_time_source.h"
#include "tessal/measurement/data_session.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/measurement/tcp_acceptor.h"
#include "tessal/measurement/tcp_link.h"

namespace tessal::measurement::testing {

namespace asio = boost::asio;

inline std::shared_ptr<const DataSession> MakeTestSession(std::uint64_t id = 0x1122334455667788) {
  auto session = std::make_shared<DataSession>();
  session->id = id;
  for (std::uint8_t i = 0; i < 32; ++i)
    session->key.push_back(static_cast<std::uint8_t>(7 * i + 1));
  return session;
}

// Responders by stream id, as a listener block registers them.
class ResponderTable {
 public:
  void Set(std::uint32_t stream_id, TcpResponder responder) {
    std::lock_guard lock(mutex_);
    responders_[stream_id] = std::move(responder);
  }
  void Remove(std::uint32_t stream_id) {
    std::lock_guard lock(mutex_);
    responders_.erase(stream_id);
  }
  TcpResponder Find(std::uint32_t stream_id) const {
    std::lock_guard lock(mutex_);
    auto found = responders_.find(stream_id);
    return found == responders_.end() ? TcpResponder() : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, TcpResponder> responders_;
};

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
    options.sessions = std::make_shared<SingleSession>(session_);
    options.responders = [this](std::uint32_t id) { return responders_.Find(id); };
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
  ResponderTable& Responders() { return responders_; }
  const std::shared_ptr<const DataSession>& Session() const { return session_; }
  // The pin of its own key.
  std::vector<std::uint8_t> Pin() const { return identity_.Pin(); }

 private:
  corvan::core::IoPool& pool_;
  corvan::link::testing::TestIdentity identity_;
  std::shared_ptr<const DataSession> session_;
  ResponderTable responders_;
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

}  // namespace tessal::measurement::testing
