// The in-memory double of the frame transport: two connected ends that pass frames through
// bounded queues, so RPC sessions and routers are tested without sockets. Closing either end ends
// the connection for both: each side reads what was already sent to it and then sees the end,
// and sends fail with IoError. A send waits while the peer's queue is full, like a write into a
// full socket buffer.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "corvan/core/async_queue.h"
#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"
#include "corvan/rpc/frame.h"

namespace corvan::testing {

class MemoryTransport final : public rpc::IRpcTransport {
 public:
  using Queue = core::AsyncQueue<rpc::RpcFrame>;

  // Two connected ends; each direction holds up to `capacity` frames.
  static std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> CreatePair(
      std::size_t capacity = 4096) {
    auto a_to_b = std::make_shared<Queue>(capacity);
    auto b_to_a = std::make_shared<Queue>(capacity);
    return {std::make_shared<MemoryTransport>(b_to_a, a_to_b),
            std::make_shared<MemoryTransport>(a_to_b, b_to_a)};
  }

  MemoryTransport(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  boost::asio::awaitable<void> SendAsync(rpc::RpcFrame frame, core::CancelToken token) override {
    token.ThrowIfCancellationRequested();
    sends_started_.fetch_add(1);
    bool closed = false;
    try {
      co_await out_->WriteAsync(std::move(frame), token);
    } catch (const core::InvalidOperation&) {
      closed = true;
    }
    if (closed) throw core::IoError("the connection was closed");
    sent_.fetch_add(1);
  }

  boost::asio::awaitable<std::optional<rpc::RpcFrame>> ReceiveAsync(
      core::CancelToken token) override {
    co_return co_await in_->ReadAsync(token);
  }

  boost::asio::awaitable<void> DisposeAsync() override {
    disposed_.store(true);
    Close();
    co_return;
  }

  // Ends the connection for both sides.
  void Close() {
    in_->Close();
    out_->Close();
  }

  // The next frame sent to this end, if one is there.
  std::optional<rpc::RpcFrame> TryReceive() { return in_->TryRead(); }
  // Frames sent to this end and not yet received.
  std::size_t Queued() const { return in_->Count(); }
  // Sends begun on this end, finished or not.
  std::size_t SendsStarted() const noexcept { return sends_started_.load(); }
  // Frames this end has sent.
  std::size_t SentCount() const noexcept { return sent_.load(); }
  bool Disposed() const noexcept { return disposed_.load(); }

 private:
  std::shared_ptr<Queue> in_;
  std::shared_ptr<Queue> out_;
  std::atomic<std::size_t> sends_started_{0};
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> disposed_{false};
};

}  // namespace corvan::testing
