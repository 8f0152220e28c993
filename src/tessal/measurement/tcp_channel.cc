/*
 * Carries bytes over one TCP socket, directly or through a TLS stream layered on it once a
 * handshake begins. Plain I/O tries the socket at once and falls back to an asynchronous wait,
 * while TLS I/O is asynchronous throughout. Cancellation and closing are routed to the socket's
 * strand, so they do not run alongside the I/O there. Socket errors are turned into the core
 * exception types, with a cancelled token deciding whether an aborted operation counts as a
 * cancellation.
 */
#include "tessal/measurement/tcp_channel.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"
#include "corvan/core/errors.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace core = corvan::core;
using corvan::link::PinPolicy;
using corvan::link::TlsPin;

namespace {

// Errors come back as values instead of exceptions, so the callers can sort out end of stream and
// cancellation before anything is thrown.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kYieldEvery = 64;

// An aborted operation is a cancellation only if this token was cancelled; an abort from elsewhere
// goes through the general error mapping.
[[noreturn]] void ThrowIoFailure(const boost::system::error_code& error,
                                 const core::CancelToken& token) {
  if (error == asio::error::operation_aborted && token.IsCancellationRequested()) {
    throw core::OperationCanceled();
  }
  core::ThrowError(error, token);
}

// The failure of a handshake by what broke it.
[[noreturn]] void ThrowHandshakeFailure(const boost::system::error_code& error,
                                        const core::CancelToken& token) {
  // Cancellation is tested first because cancelling the socket also surfaces as an error here,
  // which would otherwise be reported as a broken connection or a failed authentication.
  token.ThrowIfCancellationRequested();
  if (core::IsEndOfStream(error)) {
    throw core::IoError("the connection was closed during the TLS handshake");
  }
  // Operating system errors such as a connection reset mean the transport broke. What remains,
  // such as a rejected certificate, comes from the TLS layer and counts as an authentication
  // failure.
  if (error.category() == boost::system::system_category()) {
    throw core::IoError("the connection broke during the TLS handshake: " + error.message(),
                        core::ToException(error));
  }
  throw core::AuthenticationError("the TLS handshake with the peer failed: " + error.message());
}

}  // namespace

TcpChannel::TcpChannel(Socket socket) : socket_(std::move(socket)) {
  // Plain reads and writes first try the socket without waiting (see ReadSomeAsync).
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TcpChannel::~TcpChannel() {
  // Nothing else can refer to the channel any more: the socket closes here.
  tls_.reset();
  // Close cannot be used here: it calls shared_from_this, which throws once the last owner is
  // gone. The TLS stream goes first because it refers to the socket.
  CloseNow();
}

int TcpChannel::NativeHandle() noexcept {
  return socket_.is_open() ? static_cast<int>(socket_.native_handle()) : -1;
}

SSL* TcpChannel::NativeTls() noexcept { return tls_ ? tls_->native_handle() : nullptr; }

asio::awaitable<void> TcpChannel::ClientHandshakeAsync(ssl::context& context,
                                                       const PinPolicy& policy,
                                                       core::CancelToken token) {
  co_await HandshakeAsync(context, ssl::stream_base::client, &policy, std::move(token));
  // A handshake can succeed without a peer certificate, in which case no pin was compared, so its
  // absence is a failure of its own.
  if (SSL_get0_peer_certificate(tls_->native_handle()) == nullptr) {
    throw core::AuthenticationError("the peer presented no certificate");
  }
}

asio::awaitable<void> TcpChannel::ServerHandshakeAsync(ssl::context& context,
                                                       core::CancelToken token) {
  co_await HandshakeAsync(context, ssl::stream_base::server, nullptr, std::move(token));
}

asio::awaitable<void> TcpChannel::HandshakeAsync(ssl::context& context,
                                                 ssl::stream_base::handshake_type type,
                                                 const PinPolicy* policy, core::CancelToken token) {
  // The stream borrows socket_ by reference. From here on reads and writes take the TLS path, even
  // if the handshake then fails.
  tls_ = std::make_unique<TlsStream>(socket_, context);
  // The attachment has to outlive the awaited handshake, during which the certificate is checked,
  // and is released as soon as that ends. The server side passes no policy and attaches nothing.
  std::optional<corvan::link::PinAttachment> attachment;
  if (policy != nullptr) attachment.emplace(tls_->native_handle(), *policy);
  auto [error] =
      co_await core::CancellableAsync(token, tls_->async_handshake(type, asio::deferred));
  attachment.reset();
  if (error) ThrowHandshakeFailure(error, token);
}

asio::awaitable<std::size_t> TcpChannel::ReadSomeAsync(asio::mutable_buffer buffer,
                                                       const core::CancelToken& token) {
  token.ThrowIfCancellationRequested();
  boost::system::error_code error;
  std::size_t count = 0;
  if (tls_) {
    std::tie(error, count) = co_await tls_->async_read_some(buffer, kAsTuple);
  } else {
    // What the socket already holds is taken at once; only an empty socket waits. Every few
    // reads go through the reactor anyway, so that the strand's other work gets its turn.
    error = asio::error::would_block;
    // The counter is shared by reads and writes. Calls 1 to 63 try the socket directly; call 64
    // skips the attempt, keeps the preset would_block and so takes the asynchronous path below.
    if (++immediate_ % kYieldEvery != 0) count = socket_.read_some(buffer, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      std::tie(error, count) = co_await socket_.async_read_some(buffer, kAsTuple);
    }
  }
  if (!error) co_return count;
  // With a cancelled token an end of stream is not reported as 0, so a stopped loop does not
  // mistake it for the peer finishing.
  if (core::IsEndOfStream(error) && !token.IsCancellationRequested()) co_return 0;
  ThrowIoFailure(error, token);
}

asio::awaitable<void> TcpChannel::WriteAsync(asio::const_buffer buffer,
                                             const core::CancelToken& token) {
  token.ThrowIfCancellationRequested();
  boost::system::error_code error;
  if (tls_) {
    std::tie(error, std::ignore) = co_await asio::async_write(*tls_, buffer, kAsTuple);
  } else {
    // Whatever fits into the socket's buffer goes at once; only the rest waits for room (and
    // every few writes go through the reactor, as reads do).
    std::size_t sent = 0;
    error = asio::error::would_block;
    if (++immediate_ % kYieldEvery != 0) sent = socket_.write_some(buffer, error);
    // Only the unsent tail is left for the asynchronous write: if 10000 of 16384 bytes were taken,
    // 6384 remain. After would_block nothing was sent and the whole buffer remains.
    if (!error) buffer += sent;
    if (!error || error == asio::error::would_block || error == asio::error::try_again) {
      error = {};
      if (buffer.size() > 0) {
        std::tie(error, std::ignore) = co_await asio::async_write(socket_, buffer, kAsTuple);
      }
    }
  }
  if (error) ThrowIoFailure(error, token);
}

void TcpChannel::CancelIo() {
  // The posted handler owns the channel, so the socket still exists when it runs, even if the
  // other owners let go meanwhile.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

core::CancelRegistration TcpChannel::CancelOn(const core::CancelToken& token) {
  // A weak reference keeps a long-lived token from holding the channel open; cancelling after the
  // channel is gone does nothing.
  std::weak_ptr<TcpChannel> weak = weak_from_this();
  return token.Register([weak] {
    if (auto self = weak.lock()) self->CancelIo();
  });
}

void TcpChannel::Close() noexcept {
  // On the strand, behind whatever cancellation is still queued there for the socket.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

void TcpChannel::CloseNow() noexcept {
  boost::system::error_code ignored;
  // Makes a second close harmless, as when the destructor follows Close.
  if (socket_.is_open()) {
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

// Unwraps existing strands before making the new one. A strand built on top of another would still
// be serialized by the inner one, so links opened from the same strand could not run in parallel.
// A strand over a type-erased executor may hide a further strand, hence the recursion.
asio::any_io_executor NewStrand(const asio::any_io_executor& near) {
  using PoolExecutor = asio::io_context::executor_type;
  if (const auto* strand = near.target<asio::strand<PoolExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = near.target<asio::strand<asio::any_io_executor>>()) {
    return NewStrand(strand->get_inner_executor());
  }
  return asio::make_strand(near);
}

ssl::context& DataLinkClientContext() {
  // Initialized once even under concurrent first calls, and deliberately not destroyed, so links
  // still alive during process exit keep a valid context.
  static ssl::context* const context = [] {
    auto* made = new ssl::context(ssl::context::tls_client);
    TlsPin::ConfigureClient(made->native_handle());
    return made;
  }();
  return *context;
}

}  // namespace tessal::measurement
