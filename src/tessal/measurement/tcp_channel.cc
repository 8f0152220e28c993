#include "tessal/measurement/tcp_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"
#include "corvan/core/errors.h"
#include "tessal/measurement/page_buffer.h"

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

// The TLS state of a channel: OpenSSL's object and the BIO between it and the socket. The BIO
// reads the socket itself (OpenSSL's read-ahead fills its buffer in one receive) and gathers what
// OpenSSL writes in `out`, which the channel sends whole: a large write leaves as many records in
// one send.
struct TcpChannel::Tls {
  explicit Tls(SSL* made) : ssl(made) {}
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls() { SSL_free(ssl); }

  SSL* ssl;
  // The channel's socket, read by the BIO; always the same object, whichever executor it is on.
  TcpChannel::Socket* socket = nullptr;
  // What the last read of the socket found: the end of the stream, or a socket error.
  bool eof = false;
  boost::system::error_code read_error;
  // Ciphertext waiting to be sent, and the ciphertext being sent (never written to meanwhile).
  PageBuffer out;
  PageBuffer sending;
  bool flushing = false;
  // A caller waiting for another's send to end, woken by cancelling it.
  asio::steady_timer* flush_waiter = nullptr;

  // The failure OpenSSL reported, as an error code of the layer that caused it.
  boost::system::error_code Failure() const {
    if (read_error) return read_error;
    const unsigned long code = ERR_get_error();
    if (eof) return asio::ssl::error::stream_truncated;
    if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
    return asio::ssl::error::stream_truncated;
  }
};

namespace {

int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* tls = static_cast<TcpChannel::Tls*>(BIO_get_data(bio));
  tls->out.Append(data, static_cast<std::size_t>(length));
  return length;
}

int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* tls = static_cast<TcpChannel::Tls*>(BIO_get_data(bio));
  // The socket does not wait (see the constructor): an empty socket answers would-block.
  boost::system::error_code error;
  const std::size_t got =
      tls->socket->read_some(asio::buffer(data, static_cast<std::size_t>(length)), error);
  if (!error) return static_cast<int>(got);
  if (error == asio::error::eof) {
    tls->eof = true;
    return 0;
  }
  if (error == std::errc::operation_would_block ||
      error == std::errc::resource_unavailable_try_again) {
    BIO_set_retry_read(bio);
  } else {
    tls->read_error = error;
  }
  return -1;
}

long BioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<TcpChannel::Tls*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* ChannelBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tcp channel");
    BIO_meth_set_write(made, &BioWrite);
    BIO_meth_set_read(made, &BioRead);
    BIO_meth_set_ctrl(made, &BioCtrl);
    BIO_meth_set_create(made, &BioCreate);
    return made;
  }();
  return method;
}

// How much plaintext one SSL_write takes: its records leave together.
constexpr std::size_t kWriteChunk = 256 * 1024;
// OpenSSL's read buffer of a bulk link: up to this much ciphertext per receive.
constexpr std::size_t kBulkReadBuffer = 256 * 1024;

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

core::SocketHandle TcpChannel::NativeHandle() noexcept {
  return socket_.is_open() ? static_cast<core::SocketHandle>(socket_.native_handle())
                           : core::kInvalidSocket;
}

asio::awaitable<void> TcpChannel::ClientHandshakeAsync(ssl::context& context,
                                                       const PinPolicy& policy,
                                                       core::CancelToken token) {
  co_await HandshakeAsync(context, ssl::stream_base::client, &policy, std::move(token));
  if (SSL_get0_peer_certificate(tls_->ssl) == nullptr) {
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
  token.ThrowIfCancellationRequested();
  SSL* made = SSL_new(context.native_handle());
  if (made == nullptr) throw core::CryptoError("no TLS object could be made");
  tls_ = std::make_unique<Tls>(made);
  tls_->socket = &socket_;
  BIO* bio = BIO_new(ChannelBioMethod());
  if (bio == nullptr) throw core::CryptoError("no TLS object could be made");
  BIO_set_data(bio, tls_.get());
  SSL_set_bio(made, bio, bio);
  SSL_set_read_ahead(made, 1);
  SSL_set_mode(made, SSL_MODE_RELEASE_BUFFERS);
  if (type == ssl::stream_base::client) {
    SSL_set_connect_state(made);
  } else {
    SSL_set_accept_state(made);
  }
  std::optional<corvan::link::PinAttachment> attachment;
  if (policy != nullptr) attachment.emplace(made, *policy);
  core::CancelRegistration cancel = CancelOn(token);
  boost::system::error_code error;
  for (;;) {
    ERR_clear_error();
    const int done = SSL_do_handshake(made);
    const int reason = done == 1 ? SSL_ERROR_NONE : SSL_get_error(made, done);
    if (reason != SSL_ERROR_NONE && reason != SSL_ERROR_WANT_READ) {
      error = tls_->Failure();
      // The alert that tells the peer why, when the socket takes it at once.
      boost::system::error_code ignored;
      if (!tls_->out.empty()) {
        socket_.write_some(asio::buffer(tls_->out.data(), tls_->out.size()), ignored);
      }
      tls_->out.clear();
      break;
    }
    if (!tls_->out.empty()) {
      if (token.IsCancellationRequested()) break;
      error = co_await FlushAsync(token);
      if (error) break;
    }
    if (reason == SSL_ERROR_NONE) break;
    if (token.IsCancellationRequested()) break;
    error = co_await WaitReadableAsync();
    if (error) break;
  }
  attachment.reset();
  if (error || token.IsCancellationRequested()) ThrowHandshakeFailure(error, token);
}

void TcpChannel::UseBulkBuffers() noexcept {
  if (tls_) SSL_set_default_read_buffer_len(tls_->ssl, kBulkReadBuffer);
}

asio::awaitable<boost::system::error_code> TcpChannel::WaitReadableAsync() {
  auto [error] = co_await socket_.async_wait(Socket::wait_read, kAsTuple);
  co_return error;
}

asio::awaitable<boost::system::error_code> TcpChannel::SendAsync(asio::const_buffer buffer) {
  // Whatever fits into the socket's buffer goes at once; only the rest waits for room (and
  // every few writes go through the reactor, so that the strand's other work gets its turn).
  boost::system::error_code error = asio::error::would_block;
  std::size_t sent = 0;
  if (++immediate_ % kYieldEvery != 0) sent = socket_.write_some(buffer, error);
  if (!error) buffer += sent;
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    co_return error;
  }
  error = {};
  if (buffer.size() > 0) {
    std::tie(error, std::ignore) = co_await asio::async_write(socket_, buffer, kAsTuple);
  }
  co_return error;
}

asio::awaitable<boost::system::error_code> TcpChannel::FlushAsync(const core::CancelToken& token) {
  Tls& tls = *tls_;
  while (tls.flushing) {
    if (token.IsCancellationRequested()) co_return asio::error::operation_aborted;
    // The reader is sending what its read produced; ours leaves with it or right after.
    asio::steady_timer waiter(socket_.get_executor(), asio::steady_timer::time_point::max());
    tls.flush_waiter = &waiter;
    co_await waiter.async_wait(kAsTuple);
    tls.flush_waiter = nullptr;
    if (token.IsCancellationRequested()) co_return asio::error::operation_aborted;
  }
  boost::system::error_code error;
  tls.flushing = true;
  while (!tls.out.empty() && !error) {
    if (token.IsCancellationRequested()) {
      error = asio::error::operation_aborted;
      break;
    }
    tls.sending.swap(tls.out);
    error = co_await SendAsync(asio::buffer(tls.sending.data(), tls.sending.size()));
    tls.sending.clear();
  }
  tls.flushing = false;
  if (tls.flush_waiter != nullptr) tls.flush_waiter->cancel();
  co_return error;
}

asio::awaitable<std::size_t> TcpChannel::ReadSomeAsync(asio::mutable_buffer buffer,
                                                       const core::CancelToken& token) {
  token.ThrowIfCancellationRequested();
  boost::system::error_code error;
  std::size_t count = 0;
  if (tls_) {
    Tls& tls = *tls_;
    auto* data = static_cast<std::uint8_t*>(buffer.data());
    // Everything OpenSSL already holds or the socket has, as far as the buffer goes; only when
    // neither has anything does the read wait.
    while (count < buffer.size()) {
      ERR_clear_error();
      const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size() - count, INT_MAX));
      const int done = SSL_read(tls.ssl, data + count, chunk);
      if (done > 0) {
        count += static_cast<std::size_t>(done);
        continue;
      }
      const int reason = SSL_get_error(tls.ssl, done);
      if (reason == SSL_ERROR_WANT_READ && count == 0) {
        if (!tls.out.empty() && !tls.flushing) {
          error = co_await FlushAsync(token);
          if (error) break;
        }
        if (token.IsCancellationRequested()) {
          error = asio::error::operation_aborted;
          break;
        }
        error = co_await WaitReadableAsync();
        if (error) break;
        continue;
      }
      // Data read before an end or a failure goes first; the next read meets it again.
      if (count > 0 || reason == SSL_ERROR_WANT_READ) break;
      if (reason == SSL_ERROR_ZERO_RETURN) {
        error = asio::error::eof;
      } else {
        error = tls.Failure();
      }
      break;
    }
    // What the read produced for the peer (a key update's answer) leaves now.
    if (!error && !tls.out.empty() && !tls.flushing) error = co_await FlushAsync(token);
    if (!error) co_return count;
  } else {
    // What the socket already holds is taken at once; only an empty socket waits. Every few
    // reads go through the reactor anyway, so that the strand's other work gets its turn.
    error = asio::error::would_block;
    if (++immediate_ % kYieldEvery != 0) count = socket_.read_some(buffer, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      std::tie(error, count) = co_await socket_.async_read_some(buffer, kAsTuple);
    }
    if (!error) co_return count;
  }
  if (core::IsEndOfStream(error) && !token.IsCancellationRequested()) co_return 0;
  ThrowIoFailure(error, token);
}

asio::awaitable<void> TcpChannel::WriteAsync(asio::const_buffer buffer,
                                             const core::CancelToken& token) {
  token.ThrowIfCancellationRequested();
  boost::system::error_code error;
  if (tls_) {
    Tls& tls = *tls_;
    while (buffer.size() > 0 && !error) {
      // One chunk's records gather in the channel's buffer and leave in one send.
      ERR_clear_error();
      const int chunk = static_cast<int>(std::min(buffer.size(), kWriteChunk));
      const int done = SSL_write(tls.ssl, buffer.data(), chunk);
      if (done <= 0) {
        error = tls.Failure();
        break;
      }
      buffer += static_cast<std::size_t>(done);
      error = co_await FlushAsync(token);
    }
  } else {
    error = co_await SendAsync(buffer);
  }
  if (error) ThrowIoFailure(error, token);
}

void TcpChannel::Rehome(const asio::any_io_executor& executor) noexcept {
  boost::system::error_code error;
  const auto protocol =
      socket_.is_open() ? socket_.local_endpoint(error).protocol() : asio::ip::tcp::v4();
  if (socket_.is_open() && !error) {
    const auto fd = socket_.release(error);
    if (!error) {
      Socket moved(executor);
      moved.assign(protocol, fd, error);
      if (!error) {
        socket_ = std::move(moved);
        socket_.non_blocking(true, error);
        return;
      }
      core::CloseSocketHandle(fd);
    }
  }
  // A socket that is closed or broke already: closed on the new executor, where every operation
  // then fails as it would have here.
  CloseNow();
  socket_ = Socket(executor);
}

void TcpChannel::CancelIo() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
    if (self->tls_ && self->tls_->flush_waiter != nullptr) self->tls_->flush_waiter->cancel();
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

asio::any_io_executor NewStrand(const asio::any_io_executor& origin) {
  using PoolExecutor = asio::io_context::executor_type;
  if (const auto* strand = origin.target<asio::strand<PoolExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = origin.target<asio::strand<asio::any_io_executor>>()) {
    return NewStrand(strand->get_inner_executor());
  }
  return asio::make_strand(origin);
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
