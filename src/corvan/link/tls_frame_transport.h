// The frame transport of the control connection over an authenticated TLS stream: 5-byte headers
// (see corvan/rpc/frame.h), a FIFO write lock that keeps every frame whole, and a reader that
// treats the end of the connection and every violation of the frame format as "no more frames".
//
// Every operation runs on the executor of the stream (a strand); callers may be anywhere. A send
// that fails or is cancelled once it has started writing leaves a partial frame behind, which
// would make the peer misread everything after it: the transport then closes the connection
// (so the reader ends too), and every later send fails at once with ObjectDisposed. A
// cancellation of a send's token is therefore honoured in the middle of a frame only by closing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "corvan/core/cancellation.h"
#include "corvan/core/time_source.h"
#include "corvan/rpc/frame.h"

namespace corvan::link {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

class TlsFrameTransport final : public rpc::IRpcTransport {
 public:
  // The probe's frame limit in both directions: the one bound of a control frame, which also
  // bounds what the fragment shipper may queue as one chunk.
  static constexpr std::uint32_t kDefaultMaxFrame = 8 * 1024 * 1024;

  // Takes a stream whose TLS handshake has completed; its executor must be a strand. Payloads
  // above `max_frame` bytes are neither sent nor accepted.
  // Received frames are stamped on `time` as their header is read.
  TlsFrameTransport(std::unique_ptr<TlsStream> stream, std::uint32_t max_frame,
                    core::ITimeSource& time = core::SystemTimeSource::Instance());
  TlsFrameTransport(const TlsFrameTransport&) = delete;
  TlsFrameTransport& operator=(const TlsFrameTransport&) = delete;
  ~TlsFrameTransport() override;

  // Writes the header and then the caller's payload (no copy), holding the write lock for the
  // whole frame. A payload above the limit fails at once with InvalidOperation "frame exceeds
  // the maximum size", writing nothing and taking no lock. Waiting for the lock ends with
  // OperationCanceled when `token` is cancelled first. A closed or broken transport fails with
  // ObjectDisposed; a stream failure while writing closes the transport and fails with
  // IoError or SocketError (OperationCanceled when the token caused it).
  boost::asio::awaitable<void> SendAsync(rpc::RpcFrame frame, core::CancelToken token) override;
  // The same, the frame made inside the write lock right before its bytes are written. A frame
  // above the limit then fails with InvalidOperation without writing anything.
  boost::asio::awaitable<void> SendMadeAsync(std::function<rpc::RpcFrame()> make,
                                             core::CancelToken token) override;

  // The next frame, stamped with the time its header was read, or nothing: at the end of the
  // stream (also inside a frame), on an I/O error,
  // on a closed transport, and on a header that breaks the format (a length above the limit, a
  // kind other than Text and Binary), which also closes the connection. The payload is read into
  // one buffer of exactly the announced length, allocated only after the length was checked. A
  // cancellation of `token` ends the receive with OperationCanceled; one that comes after the
  // first byte of a frame also closes the connection, since the rest of that frame would be read
  // as the next header. One reader at a time.
  boost::asio::awaitable<std::optional<rpc::RpcFrame>> ReceiveAsync(
      core::CancelToken token) override;

  // Closes the TLS stream and the TCP connection under it, then fails every queued and later
  // send. Idempotent; safe while senders and a reader are active (they end).
  boost::asio::awaitable<void> DisposeAsync() override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace corvan::link
