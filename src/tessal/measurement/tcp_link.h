// The probe's side of a data-plane TCP connection: connect with no-delay to the agent, optionally
// run TLS pinned to the agent's key, optionally announce the link with the authenticated 47-byte
// hello, and time the connect and the handshake. The TCP dialer blocks open one per connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/data_session.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/measurement/tcp_channel.h"

namespace tessal::measurement {

// What opening a link reads of its block's environment.
struct LinkEnv {
  const MonoClock* clock = nullptr;
  boost::asio::ip::address peer_address;
  // The pin of the agent's key; none accepts any certificate (an agent's or a test's choice).
  std::optional<std::vector<std::uint8_t>> peer_spki;
  // The current data session, or nullptr.
  std::function<std::shared_ptr<const DataSession>()> sessions;
};

// What a TCP dialer's links need of its block's environment.
LinkEnv LinkEnvOf(const BlockEnv& env);

// The stream `name` of `kind`; std::invalid_argument when the kind has none.
const protocol::StreamSpec& StreamOfKind(const protocol::KindSpec& kind, std::string_view name);

class TcpLink {
 public:
  // The bound on connect, handshake and hello together for the dialers that keep a link open.
  static constexpr std::chrono::seconds kOpenBound{10};

  TcpLink(std::shared_ptr<TcpChannel> channel, std::int64_t connect_us,
          std::optional<std::int64_t> tls_us);
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  // Closes the connection.
  ~TcpLink();

  // Connects to (peer address, port) on a new strand of `executor`, with TLS when `tls`, and
  // sends the hello when `announce`. Every failure closes what was opened and passes the error
  // on unchanged: SocketError for the connect, AuthenticationError or IoError for the handshake
  // (see TcpChannel), InvalidOperation "no data session" when announcing without a session,
  // CryptoError when no nonce could be drawn, and OperationCanceled for `token`.
  static boost::asio::awaitable<std::shared_ptr<TcpLink>> OpenAsync(
      const LinkEnv& env, boost::asio::any_io_executor executor, std::uint16_t port, bool tls,
      std::uint32_t stream_id, bool announce, corvan::core::CancelToken token);

  // OpenAsync bounded by kOpenBound on the clock's time source: when the bound runs out first,
  // the open ends with OperationCanceled while `token` is not cancelled, which the dialers retry.
  static boost::asio::awaitable<std::shared_ptr<TcpLink>> OpenBoundedAsync(
      const LinkEnv& env, boost::asio::any_io_executor executor, std::uint16_t port, bool tls,
      std::uint32_t stream_id, bool announce, corvan::core::CancelToken token);

  TcpChannel& Channel() noexcept { return *channel_; }
  const std::shared_ptr<TcpChannel>& SharedChannel() const noexcept { return channel_; }
  // Microseconds of the clock spent in the TCP connect, and in the TLS handshake (none when
  // plain).
  std::int64_t ConnectUs() const noexcept { return connect_us_; }
  std::optional<std::int64_t> TlsUs() const noexcept { return tls_us_; }

  // Closes the connection; once every task using it has ended.
  void Dispose() noexcept;

 private:
  std::shared_ptr<TcpChannel> channel_;
  std::int64_t connect_us_;
  std::optional<std::int64_t> tls_us_;
};

}  // namespace tessal::measurement
