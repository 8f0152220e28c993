#include "corvan/link/tls_frame_transport.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"
#include "corvan/core/async_mutex.h"
#include "corvan/core/errors.h"

namespace corvan::link {

namespace asio = boost::asio;

namespace {

core::ObjectDisposed ClosedError() { return core::ObjectDisposed("the connection is closed"); }

}  // namespace

// Everything the transport's coroutines and posted callbacks touch; shared so that a callback
// that runs after the transport is gone still finds it. Touched on the strand only, except the
// write lock, which is thread-safe.
struct TlsFrameTransport::Core {
  Core(std::unique_ptr<TlsStream> s, std::uint32_t max, core::ITimeSource& t)
      : stream(std::move(s)), executor(stream->get_executor()), max_frame(max), time(t) {}

  // Closes the socket: pending reads and writes end with an error, the peer sees the end.
  void Close() noexcept {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream->lowest_layer().close(ignored);
  }

  // Fills `buffer` from the stream, adding every byte read to `consumed`. False when the stream
  // ended first or failed; throws OperationCanceled when `token` is cancelled.
  asio::awaitable<bool> ReadExactlyOrEofAsync(std::span<std::uint8_t> buffer,
                                              core::CancelToken token, std::size_t& consumed) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      if (closed) co_return false;
      auto [error, n] = co_await core::CancellableAsync(
          token, stream->async_read_some(
                     asio::buffer(buffer.data() + filled, buffer.size() - filled), asio::deferred));
      filled += n;
      consumed += n;
      if (error && filled < buffer.size()) co_return false;
    }
    co_return true;
  }

  // Writes `frame`, or the frame `make` gives once the write lock is held.
  asio::awaitable<void> SendOnStrandAsync(std::shared_ptr<Core> self, rpc::RpcFrame frame,
                                          std::function<rpc::RpcFrame()> make,
                                          core::CancelToken token) {
    if (!make) (void)rpc::EncodeFrameHeader(frame.kind, frame.data.size(), max_frame);
    if (closed) throw ClosedError();
    core::AsyncMutex::Guard guard = co_await write_lock.LockAsync(token);
    if (closed) throw ClosedError();
    token.ThrowIfCancellationRequested();
    if (make) frame = make();
    const rpc::FrameHeaderBytes header =
        rpc::EncodeFrameHeader(frame.kind, frame.data.size(), max_frame);

    // From the first byte on, the token can only stop the frame by closing the connection.
    auto finished = std::make_shared<bool>(false);
    const std::weak_ptr<Core> weak = self;
    core::CancelRegistration registration = token.Register([weak, finished, ex = executor] {
      asio::post(ex, [weak, finished] {
        if (auto core = weak.lock(); core && !*finished) core->Close();
      });
    });
    const std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(header), asio::buffer(frame.data.data(), frame.data.size())};
    auto [error, written] =
        co_await asio::async_write(*stream, buffers, asio::as_tuple(asio::use_awaitable));
    *finished = true;
    registration.Reset();
    (void)written;
    if (!error) co_return;

    const bool closed_by_other = closed;
    Close();
    if (token.IsCancellationRequested()) throw core::OperationCanceled();
    if (closed_by_other) throw ClosedError();
    core::ThrowError(error);
  }

  asio::awaitable<std::optional<rpc::RpcFrame>> ReceiveOnStrandAsync(std::shared_ptr<Core> self,
                                                                     core::CancelToken token) {
    (void)self;  // keeps the core alive while the read runs
    // Bytes of this frame taken from the stream so far. A cancellation after the first of them
    // leaves the rest of the frame in the stream, where it would be read as the next header:
    // the connection is closed then, so no later receive can misread it.
    std::size_t consumed = 0;
    try {
      rpc::FrameHeaderBytes header{};
      if (!co_await ReadExactlyOrEofAsync(header, token, consumed)) co_return std::nullopt;
      // Before the payload is read and anything parses it: a clock round's reply is timed here.
      const core::MonoTime received = time.MonoNow();
      const std::optional<rpc::FrameHeader> decoded = rpc::DecodeFrameHeader(header, max_frame);
      if (!decoded) {
        Close();
        co_return std::nullopt;
      }
      auto [bytes, writable] = rpc::SharedBytes::AllocateForOverwrite(decoded->length);
      if (!co_await ReadExactlyOrEofAsync(writable, token, consumed)) co_return std::nullopt;
      co_return rpc::RpcFrame{decoded->kind, std::move(bytes), received};
    } catch (const core::OperationCanceled&) {
      if (consumed != 0) Close();
      throw;
    }
  }

  std::unique_ptr<TlsStream> stream;
  asio::any_io_executor executor;
  const std::uint32_t max_frame;
  core::ITimeSource& time;
  core::AsyncMutex write_lock;
  bool closed = false;
};

TlsFrameTransport::TlsFrameTransport(std::unique_ptr<TlsStream> stream, std::uint32_t max_frame,
                                     core::ITimeSource& time)
    : core_(std::make_shared<Core>(std::move(stream), max_frame, time)) {}

TlsFrameTransport::~TlsFrameTransport() = default;

asio::awaitable<void> TlsFrameTransport::SendAsync(rpc::RpcFrame frame, core::CancelToken token) {
  // Checked here as well, so an oversized frame fails before any switch of executor.
  (void)rpc::EncodeFrameHeader(frame.kind, frame.data.size(), core_->max_frame);
  auto core = core_;
  auto work = core->SendOnStrandAsync(core, std::move(frame), nullptr, std::move(token));
  co_await asio::co_spawn(core->executor, std::move(work), asio::use_awaitable);
}

asio::awaitable<void> TlsFrameTransport::SendMadeAsync(std::function<rpc::RpcFrame()> make,
                                                       core::CancelToken token) {
  auto core = core_;
  auto work = core->SendOnStrandAsync(core, rpc::RpcFrame{}, std::move(make), std::move(token));
  co_await asio::co_spawn(core->executor, std::move(work), asio::use_awaitable);
}

asio::awaitable<std::optional<rpc::RpcFrame>> TlsFrameTransport::ReceiveAsync(
    core::CancelToken token) {
  auto core = core_;
  auto work = core->ReceiveOnStrandAsync(core, std::move(token));
  co_return co_await asio::co_spawn(core->executor, std::move(work), asio::use_awaitable);
}

asio::awaitable<void> TlsFrameTransport::DisposeAsync() {
  auto core = core_;
  auto close = [core]() -> asio::awaitable<void> {
    core->Close();
    core->write_lock.Close();
    co_return;
  };
  auto work = close();
  co_await asio::co_spawn(core->executor, std::move(work), asio::use_awaitable);
}

}  // namespace corvan::link
