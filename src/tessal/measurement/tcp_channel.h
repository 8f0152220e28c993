// The byte stream of one data-plane TCP connection, plain or under TLS, with the strand its I/O
// runs on. The probe's links (TcpLink) and the agent's inbound connections (TcpConnection) both
// stand on it; the measurement loops read and write through it.
//
// Reads and writes take no per-operation cancellation: a loop holds one CancelOn registration
// for its token, which cancels whatever is pending on the socket, and the operations then end
// with OperationCanceled. This keeps the bulk loops free of per-write allocations.
//
// TLS runs over the socket directly: OpenSSL reads ciphertext from the socket with read-ahead
// (in large pieces once UseBulkBuffers asked for them), and what it encrypts gathers in a buffer
// of the channel's own that leaves in one send per write, however many records it holds. Only
// an empty socket, or one without room, makes an operation wait for the reactor.
#pragma once

#include <openssl/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvan/core/cancellation.h"
#include "corvan/core/socket_handle.h"
#include "corvan/link/tls_pin.h"

namespace tessal::measurement {

class TcpChannel : public std::enable_shared_from_this<TcpChannel> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // Takes a connected socket whose executor is a strand of its own.
  explicit TcpChannel(Socket socket);
  TcpChannel(const TcpChannel&) = delete;
  TcpChannel& operator=(const TcpChannel&) = delete;
  // Closes the socket.
  ~TcpChannel();

  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }
  Socket& GetSocket() noexcept { return socket_; }
  // The socket's descriptor, for TCP statistics; -1 once closed.
  corvan::core::SocketHandle NativeHandle() noexcept;

  // Runs the client side of a TLS handshake, with `policy` the only certificate check, and sends
  // no server name (the peer is always an address). Failures:
  // - OperationCanceled: `token` was cancelled;
  // - AuthenticationError: the handshake failed in the TLS layer (a rejected certificate, a
  //   peer that does not speak TLS) or the peer presented no certificate;
  // - IoError: the connection ended during the handshake, or broke with a socket error (then
  //   the cause is that SocketError).
  // On the channel's strand.
  boost::asio::awaitable<void> ClientHandshakeAsync(boost::asio::ssl::context& context,
                                                    const corvan::link::PinPolicy& policy,
                                                    corvan::core::CancelToken token);
  // The server side, with the same failures (no certificate is asked of the client).
  boost::asio::awaitable<void> ServerHandshakeAsync(boost::asio::ssl::context& context,
                                                    corvan::core::CancelToken token);

  // Reads what is available, at most the buffer; 0 at the end of the stream (a clean end or a
  // TLS stream cut off). OperationCanceled when a CancelOn registration of `token` cancelled it,
  // else SocketError or IoError. On the channel's strand.
  boost::asio::awaitable<std::size_t> ReadSomeAsync(boost::asio::mutable_buffer buffer,
                                                    const corvan::core::CancelToken& token);
  // Writes the whole buffer, with the failures of ReadSomeAsync (the end of the stream is an
  // IoError here).
  boost::asio::awaitable<void> WriteAsync(boost::asio::const_buffer buffer,
                                          const corvan::core::CancelToken& token);

  // Sizes the TLS read buffer for bulk transfers: ciphertext is then read in pieces of up to
  // 256 KiB. Links that carry small messages keep the small default. On the channel's strand.
  void UseBulkBuffers() noexcept;

  // Moves the socket's I/O to `executor` (of another execution context: a thread of its own for
  // a bulk transfer, and back). Called on the current strand with no operation pending; later
  // operations run on the new one. A socket that cannot be moved is closed (and its operations
  // fail on the new executor).
  void Rehome(const boost::asio::any_io_executor& executor) noexcept;

  // Cancels every operation pending on the socket, on the strand; callable from any thread.
  void CancelIo();
  // Cancels the pending operations whenever `token` is cancelled (at once when it already is),
  // for as long as the registration lives.
  [[nodiscard]] corvan::core::CancelRegistration CancelOn(const corvan::core::CancelToken& token);

  // Closes the socket without a TLS close_notify, on the strand (at once when called there).
  // Called once nothing is pending on it.
  void Close() noexcept;

  // The TLS state behind the channel (defined with it).
  struct Tls;

 private:
  void CloseNow() noexcept;
  boost::asio::awaitable<void> HandshakeAsync(boost::asio::ssl::context& context,
                                              boost::asio::ssl::stream_base::handshake_type type,
                                              const corvan::link::PinPolicy* policy,
                                              corvan::core::CancelToken token);
  // Sends the ciphertext OpenSSL has produced; waits for another caller's send to end first.
  boost::asio::awaitable<boost::system::error_code> FlushAsync(
      const corvan::core::CancelToken& token);
  // Waits until the socket can be read.
  boost::asio::awaitable<boost::system::error_code> WaitReadableAsync();
  // Writes the whole buffer to the socket, trying at once before waiting for room.
  boost::asio::awaitable<boost::system::error_code> SendAsync(boost::asio::const_buffer buffer);

  Socket socket_;
  std::unique_ptr<Tls> tls_;
  std::uint32_t immediate_ = 0;  // reads and writes so far, on the strand
};

// A new strand on the execution context under `origin`: a strand of its own even when `origin` is
// itself a strand, so that links spread over the pool's threads.
boost::asio::any_io_executor NewStrand(const boost::asio::any_io_executor& origin);

// The client context of every TLS data link: built once, configured by the shared pin rule.
boost::asio::ssl::context& DataLinkClientContext();

}  // namespace tessal::measurement
