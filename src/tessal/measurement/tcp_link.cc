/*
 * Opens data links: a TCP connect, then a TLS handshake and an authenticated hello where asked,
 * with the first two timed. OpenBoundedAsync puts a time limit on OpenAsync, which creates a
 * strand and runs OpenOnStrandAsync there. A failed step closes what was opened and reaches the
 * caller as an exception. On success the channel passes to a TcpLink, which closes it when
 * disposed or destroyed.
 */
#include "tessal/measurement/tcp_link.h"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <string>

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"
#include "corvan/core/errors.h"
#include "tessal/measurement/tcp_failures.h"
#include "tessal/protocol/session_mac.h"
#include "tessal/protocol/tcp_wire.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;
using asio::ip::tcp;
using corvan::link::PinPolicy;
using protocol::TcpWire;

namespace {

// Turns a v4-mapped IPv6 address into plain IPv4, so that the socket is opened for the IPv4
// protocol; other addresses pass unchanged.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// `env` is held by reference across suspensions, so the caller must keep it alive until the open
// has finished.
asio::awaitable<std::optional<std::shared_ptr<TcpLink>>> OpenOnStrandAsync(
    const LinkEnv& env, asio::any_io_executor strand, std::uint16_t port, bool tls,
    std::uint32_t stream_id, bool announce, core::CancelToken token) {
  const MonoClock& clock = *env.clock;
  const tcp::endpoint target(Unmapped(env.peer_address), port);
  std::shared_ptr<TcpChannel> channel;
  std::exception_ptr failure;
  std::optional<std::shared_ptr<TcpLink>> result;
  try {
    tcp::socket socket(strand);
    boost::system::error_code error;
    socket.open(target.protocol(), error);
    // Out of descriptors is the process's limit, not the path's: the block cannot run, and says
    // so as a block fault rather than as a failed connection to the agent.
    if (error && IsDescriptorShortage(error)) {
      throw BlockFaultException("no descriptor left for a data link");
    }
    if (error) core::ThrowError(error);
    // Turns off Nagle's algorithm, which could hold back a small message while earlier data is
    // unacknowledged and so distort the timings.
    socket.set_option(tcp::no_delay(true), error);
    if (error) core::ThrowError(error);
    channel = std::make_shared<TcpChannel>(std::move(socket));

    const std::int64_t t0 = clock.NowUs();
    auto [connect_error] = co_await core::CancellableAsync(
        token, channel->GetSocket().async_connect(target, asio::deferred));
    const std::int64_t connect_us = clock.NowUs() - t0;
    if (connect_error) core::ThrowError(connect_error, token);

    // Stays empty without TLS, so that a link with no handshake is not taken for one whose
    // handshake took 0 us.
    std::optional<std::int64_t> tls_us;
    if (tls) {
      const PinPolicy policy =
          env.peer_spki ? PinPolicy::Pinned(*env.peer_spki) : PinPolicy::AcceptAny();
      const std::int64_t t1 = clock.NowUs();
      co_await channel->ClientHandshakeAsync(DataLinkClientContext(), policy, token);
      tls_us = clock.NowUs() - t1;
    }

    if (announce) {
      // The session is fetched at each open, so a reconnect uses the one current by then. Having
      // none raises InvalidOperation, which IsRetryable accepts, so the echo dialer tries again
      // after its backoff.
      std::shared_ptr<const DataSession> session = env.sessions ? env.sessions() : nullptr;
      if (!session) throw core::InvalidOperation("no data session");
      std::array<std::uint8_t, TcpWire::kNonceSize> nonce{};
      // RAND_bytes reports success only as 1; going on after any other result could send a hello
      // without a fresh nonce.
      if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        throw core::CryptoError("the random generator failed");
      }
      std::array<std::uint8_t, TcpWire::kHelloSize> hello{};
      protocol::SessionMac mac(session->key);
      TcpWire::WriteHello(hello, session->id, stream_id, nonce, mac);
      core::CancelRegistration cancel = channel->CancelOn(token);
      // Sent after the handshake, so it travels encrypted on a TLS link, and before the link is
      // returned, so it precedes any message of the caller.
      co_await channel->WriteAsync(asio::buffer(hello), token);
    }
    result.emplace(std::make_shared<TcpLink>(channel, connect_us, tls_us));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // If the failure came before the channel was made, the local socket has already closed itself
    // on leaving the try block.
    if (channel) channel->Close();
    std::rethrow_exception(failure);
  }
  co_return result;
}

}  // namespace

LinkEnv LinkEnvOf(const BlockEnv& env) {
  LinkEnv link;
  // The clock is borrowed as a bare pointer, so the block's environment must outlive the LinkEnv.
  link.clock = env.clock.get();
  if (env.peer_address) link.peer_address = *env.peer_address;
  link.peer_spki = env.peer_spki;
  link.sessions = env.sessions;
  return link;
}

const protocol::StreamSpec& StreamOfKind(const protocol::KindSpec& kind, std::string_view name) {
  const protocol::StreamSpec* stream = kind.FindStream(name);
  if (stream == nullptr) {
    throw std::invalid_argument("kind " + std::string(kind.id) + " has no stream " +
                                std::string(name));
  }
  return *stream;
}

TcpLink::TcpLink(std::shared_ptr<TcpChannel> channel, std::int64_t connect_us,
                 std::optional<std::int64_t> tls_us)
    : channel_(std::move(channel)), connect_us_(connect_us), tls_us_(tls_us) {}

TcpLink::~TcpLink() { Dispose(); }

void TcpLink::Dispose() noexcept {
  // Runs more than once for a link that is disposed and then destroyed, as in the echo dialer's
  // loop, so Close() has to accept repeated calls.
  if (channel_) channel_->Close();
}

asio::awaitable<std::shared_ptr<TcpLink>> TcpLink::OpenAsync(const LinkEnv& env,
                                                             asio::any_io_executor executor,
                                                             std::uint16_t port, bool tls,
                                                             std::uint32_t stream_id, bool announce,
                                                             core::CancelToken token) {
  // Each link gets a strand of its own, which its socket is bound to. The caller resumes on its
  // own executor once the spawned work is done.
  const asio::any_io_executor strand = NewStrand(executor);
  auto work = OpenOnStrandAsync(env, strand, port, tls, stream_id, announce, std::move(token));
  std::optional<std::shared_ptr<TcpLink>> link =
      co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
  // Dereferenced unchecked: the work either fills the optional or throws.
  co_return std::move(*link);
}

asio::awaitable<std::shared_ptr<TcpLink>> TcpLink::OpenBoundedAsync(
    const LinkEnv& env, asio::any_io_executor executor, std::uint16_t port, bool tls,
    std::uint32_t stream_id, bool announce, core::CancelToken token) {
  // Linked to the caller's token, so either a stop or the time limit cancels the open. On a
  // timeout the caller's own token stays uncancelled, which is how the failure is told from a
  // stop. The source must live until the open ends, so the result is awaited here.
  core::CancelSource bound{token};
  bound.CancelAfter(env.clock->Time(), kOpenBound, executor);
  co_return co_await OpenAsync(env, executor, port, tls, stream_id, announce, bound.Token());
}

}  // namespace tessal::measurement
