// One JSON-RPC 2.0 session with one peer over a frame transport. The read loop takes every frame:
// responses go straight to the request that waits for them, requests and notifications go through
// a bounded queue to a single dispatch task that asks the router and writes the reply before it
// starts the next message, and binary frames go to an optional handler. The session also sends the
// local side's own requests, numbered from 1, each bounded by a timeout on the time source.
//
//   RpcSession<Conn> session(transport, router, conn, time, pool.GetExecutor());
//   Task<void> run = Spawn(strand, session.RunAsync(stop.Token()));
//   auto clock = co_await session.RequestAsync<ClockResult>("tessal.clock", params, token);
//   ...
//   stop.Cancel(); co_await run.WaitAsync(); co_await session.DisposeAsync();
//
// The session must outlive RunAsync and every RequestAsync made on it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvan/core/async_queue.h"
#include "corvan/core/cancellation.h"
#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "corvan/core/json_record.h"
#include "corvan/core/result.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "corvan/rpc/frame.h"
#include "corvan/rpc/rpc_message.h"
#include "corvan/rpc/rpc_router.h"

namespace corvan::rpc {

inline constexpr std::string_view kTimedOutSuffix = " timed out or the session closed";
inline constexpr std::string_view kEmptyResult = "empty result";
inline constexpr std::string_view kResultNotParsed = "result could not be parsed";

struct RpcSessionOptions {
  // Places of the queue of received requests and notifications.
  std::int32_t inbound_capacity = 256;
  // How long a request waits for its response when the caller gives no timeout.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(15);
  // Bytes of received frames the queue holds at most; the read loop waits for room, and a frame
  // larger than the whole budget is taken when the queue is empty. Bounds what a peer can make
  // the node hold while a long request keeps the dispatch task busy.
  std::int64_t inbound_bytes = 16 * 1024 * 1024;
};

template <class T>
class RpcSession {
 public:
  using JsonResult = core::Result<std::optional<boost::json::value>>;
  // Receives the payload of every binary frame, inside the read loop: nothing else is read until
  // it completes. A failure ends the session.
  using BinaryHandler =
      std::function<boost::asio::awaitable<void>(SharedBytes payload, core::CancelToken token)>;

  // `transport` is owned (closed by DisposeAsync); `router` is shared; `state` is handed to every
  // handler. Request timers run on `time`; the dispatch task runs on `executor`.
  RpcSession(std::shared_ptr<IRpcTransport> transport, std::shared_ptr<const RpcRouter<T>> router,
             T state, core::ITimeSource& time, boost::asio::any_io_executor executor,
             RpcSessionOptions options = {})
      : transport_(std::move(transport)),
        router_(std::move(router)),
        state_(std::move(state)),
        time_(time),
        executor_(std::move(executor)),
        options_(options),
        inbound_(static_cast<std::size_t>(options.inbound_capacity)) {}
  RpcSession(const RpcSession&) = delete;
  RpcSession& operator=(const RpcSession&) = delete;

  // The transport given at construction; the owner may send its own binary frames through it.
  IRpcTransport& Transport() const noexcept { return *transport_; }
  T& State() noexcept { return state_; }
  // Set before RunAsync.
  void SetOnBinaryFrame(BinaryHandler handler) { on_binary_ = std::move(handler); }

  // Runs the read loop and the dispatch task until the connection ends, `token` is cancelled or
  // the session is disposed, then shuts down: the queue closes, every waiting request fails with
  // the timeout failure, the dispatch task is cancelled and awaited. Ends normally at the end of
  // the stream or when the cancellation is seen between frames; with OperationCanceled when it
  // comes during a receive or a wait for queue room; with the dispatch task's failure (a failed
  // reply, which also ends the session at once) or the binary handler's. Called once; a second
  // call fails with InvalidOperation, a call after DisposeAsync with ObjectDisposed.
  boost::asio::awaitable<void> RunAsync(core::CancelToken token) {
    if (disposed_.load()) throw core::ObjectDisposed("the session is disposed");
    if (started_.exchange(true)) throw core::InvalidOperation("the session is already running");
    core::CancelSource linked{token, lifetime_.Token()};
    const core::CancelToken run_token = linked.Token();
    core::Task<void> dispatch = core::Spawn(executor_, DispatchLoopAsync(linked, run_token));

    std::exception_ptr loop_failure;
    try {
      while (!run_token.IsCancellationRequested()) {
        std::optional<RpcFrame> frame = co_await transport_->ReceiveAsync(run_token);
        if (!frame) {
          // A transport closed because the session is being stopped (DisposeAsync cancels, then
          // closes) may report its end before the cancellation reaches the receive: the run was
          // still stopped while it waited.
          run_token.ThrowIfCancellationRequested();
          break;
        }
        if (frame->kind == FrameKind::Binary) {
          if (on_binary_) {
            auto work = on_binary_(std::move(frame->data), run_token);
            co_await std::move(work);
          }
          continue;
        }
        std::optional<RpcMessage> message = RpcMessage::Parse(frame->data.Span());
        if (!message) continue;
        if (message->IsResponse()) {
          CompletePending(std::move(*message), frame->received.value_or(time_.MonoNow()));
          continue;
        }
        const auto bytes = static_cast<std::int64_t>(frame->data.size());
        co_await WaitForRoomAsync(bytes, run_token);
        Inbound item;
        item.message = std::move(*message);
        item.bytes = bytes;
        co_await inbound_.WriteAsync(std::move(item), run_token);
      }
    } catch (...) {
      loop_failure = std::current_exception();
    }

    reading_ended_.store(true);
    inbound_.Close();
    CancelPending();
    linked.Cancel();
    std::exception_ptr dispatch_failure;
    try {
      co_await dispatch.JoinAsync();
    } catch (const core::OperationCanceled&) {
    } catch (...) {
      dispatch_failure = std::current_exception();
    }
    if (dispatch_failure) std::rethrow_exception(dispatch_failure);
    if (loop_failure) std::rethrow_exception(loop_failure);
  }

  // Sends one request and waits for its response, at most `timeout` (the session's request
  // timeout when none) counted from when the request has been written. A response with an error
  // object gives that error; otherwise the response's "result", which has no value when the
  // response has none. No response in time, or the session ending first (also before the call),
  // gives "corvan_timeout" "<method> timed out or the session closed". A cancellation of `token`
  // throws OperationCanceled; a failed send other than by cancellation throws that failure.
  boost::asio::awaitable<JsonResult> RequestAsync(
      std::string method, std::optional<boost::json::value> params, core::CancelToken token,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    std::function<std::optional<boost::json::value>()> make = [&params] {
      return std::move(params);
    };
    co_return co_await RequestMadeAsync(std::move(method), std::move(make), std::move(token),
                                        timeout, nullptr);
  }

  // When a request's bytes began to leave and when its response's frame header was read, on the
  // session's time source (a transport that does not stamp its frames: when the read loop took
  // the response).
  struct Stamps {
    core::MonoTime written{};
    core::MonoTime answered{};
  };

  // The typed form whose params are made right before the request's bytes are written (under the
  // transport's write lock): `make_params` runs once, and a clock reading it takes is the time
  // the request leaves. `stamps` gets both ends of the exchange when a response came.
  template <class R>
  boost::asio::awaitable<core::Result<R>> RequestStampedAsync(
      std::string method, std::function<boost::json::value()> make_params, core::CancelToken token,
      Stamps& stamps, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    std::function<std::optional<boost::json::value>()> make = [&make_params] {
      return std::optional<boost::json::value>(make_params());
    };
    JsonResult raw = co_await RequestMadeAsync(std::move(method), std::move(make), std::move(token),
                                               timeout, &stamps);
    co_return ReadResult<R>(std::move(raw));
  }

  // The typed form: `params` written through the record machinery (always present, JSON null for
  // an empty optional), the result read as R. A success without a usable result gives
  // "corvan_internal" "empty result"; a result that does not read as R gives "corvan_internal"
  // "result could not be parsed".
  template <class R, class P>
  boost::asio::awaitable<core::Result<R>> RequestAsync(
      std::string method, const P& params, core::CancelToken token,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    return TypedRequestAsync<R>(std::move(method), ToJsonValue(params), std::move(token), timeout);
  }

  // Ends the session's resources: cancels a running RunAsync (which then winds down on its own;
  // the owner awaits it) and closes the transport. A failure of the transport's close propagates.
  boost::asio::awaitable<void> DisposeAsync() {
    disposed_.store(true);
    lifetime_.Cancel();
    co_await transport_->DisposeAsync();
  }

 private:
  // A response and when its frame's header was read.
  struct Answer {
    RpcMessage message;
    core::MonoTime received{};
  };

  // The request machinery: the params are made as the request's frame is written.
  boost::asio::awaitable<JsonResult> RequestMadeAsync(
      std::string method, std::function<std::optional<boost::json::value>()> make_params,
      core::CancelToken token, std::optional<std::chrono::nanoseconds> timeout, Stamps* stamps) {
    const std::int64_t id = next_id_.fetch_add(1) + 1;
    auto completion = std::make_shared<core::Completion<Answer>>();
    bool closed = false;
    {
      std::lock_guard lock(pending_mutex_);
      closed = closed_;
      if (!closed) pending_.emplace(id, completion);
    }
    if (closed) {
      token.ThrowIfCancellationRequested();
      co_return TimedOut(method);
    }
    PendingEntry entry(*this, id);

    RpcMessage request;
    request.id = id;
    request.method = method;
    std::function<RpcFrame()> make = [&] {
      request.params = make_params();
      if (stamps != nullptr) stamps->written = time_.MonoNow();
      return RpcFrame::FromText(core::ToJson(request));
    };
    bool cancelled = false;
    try {
      co_await transport_->SendMadeAsync(std::move(make), token);
    } catch (const core::OperationCanceled&) {
      cancelled = true;
    }
    if (cancelled) {
      if (token.IsCancellationRequested()) throw core::OperationCanceled();
      co_return TimedOut(method);
    }

    core::CancelSource bound{token};
    bound.CancelAfter(time_, timeout.value_or(options_.request_timeout), executor_);
    std::optional<Answer> response;
    try {
      response.emplace(co_await completion->WaitAsync(bound.Token()));
    } catch (const core::OperationCanceled&) {
      cancelled = true;
    }
    if (cancelled) {
      if (token.IsCancellationRequested()) throw core::OperationCanceled();
      co_return TimedOut(method);
    }
    if (stamps != nullptr) stamps->answered = response->received;
    RpcMessage& message = response->message;
    if (message.error) co_return JsonResult{std::nullopt, message.error->ToError()};
    co_return JsonResult::Ok(std::move(message.result));
  }

  // Removes a request's entry from the pending table however the request ends.
  class PendingEntry {
   public:
    PendingEntry(RpcSession& session, std::int64_t id) : session_(session), id_(id) {}
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
    ~PendingEntry() {
      std::lock_guard lock(session_.pending_mutex_);
      session_.pending_.erase(id_);
    }

   private:
    RpcSession& session_;
    std::int64_t id_;
  };

  static JsonResult TimedOut(const std::string& method) {
    return JsonResult::Fail(core::ErrorCode::Timeout, method + std::string(kTimedOutSuffix));
  }

  template <class R>
  boost::asio::awaitable<core::Result<R>> TypedRequestAsync(
      std::string method, boost::json::value params, core::CancelToken token,
      std::optional<std::chrono::nanoseconds> timeout) {
    JsonResult raw = co_await RequestAsync(std::move(method), std::move(params), token, timeout);
    co_return ReadResult<R>(std::move(raw));
  }

  template <class R>
  static core::Result<R> ReadResult(JsonResult raw) {
    if (raw.error) return core::Result<R>{R{}, std::move(raw.error)};
    if (!raw.value || raw.value->is_null()) {
      return core::Result<R>::Fail(core::ErrorCode::Internal, std::string(kEmptyResult));
    }
    std::optional<R> value;
    try {
      value.emplace(core::FromJson<R>(*raw.value));
    } catch (const core::JsonError&) {
      return core::Result<R>::Fail(core::ErrorCode::Internal, std::string(kResultNotParsed));
    }
    if constexpr (core::json_detail::IsOptional<R>::value) {
      if (!value->has_value()) {
        return core::Result<R>::Fail(core::ErrorCode::Internal, std::string(kEmptyResult));
      }
    }
    return core::Result<R>::Ok(std::move(*value));
  }

  boost::asio::awaitable<void> SendAsync(const RpcMessage& message, core::CancelToken token) {
    co_await transport_->SendAsync(RpcFrame::FromText(core::ToJson(message)), std::move(token));
  }

  // Strictly one message at a time, in arrival order, each reply written before the next message
  // starts. Stops taking messages once the token is cancelled or the read loop has ended. Any
  // failure but a cancellation ends the whole session at once (`linked` is cancelled), so the
  // peer's messages never pile up with nobody taking them.
  boost::asio::awaitable<void> DispatchLoopAsync(core::CancelSource& linked,
                                                 core::CancelToken token) {
    std::exception_ptr failure;
    try {
      while (!token.IsCancellationRequested()) {
        std::optional<Inbound> message = co_await inbound_.ReadAsync(token);
        if (!message) break;
        ReleaseRoom(message->bytes);
        if (reading_ended_.load()) break;
        std::optional<RpcMessage> reply =
            co_await router_->DispatchAsync(state_, std::move(message->message), token);
        if (reply && !token.IsCancellationRequested()) co_await SendAsync(*reply, token);
      }
    } catch (const core::OperationCanceled&) {
      if (!token.IsCancellationRequested()) failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      linked.Cancel();
      std::rethrow_exception(failure);
    }
  }

  void CompletePending(RpcMessage response, core::MonoTime received) {
    std::shared_ptr<core::Completion<Answer>> completion;
    {
      std::lock_guard lock(pending_mutex_);
      const auto found = pending_.find(*response.id);
      if (found == pending_.end()) return;
      completion = found->second;
    }
    completion->TrySetValue(Answer{std::move(response), received});
  }

  void CancelPending() {
    std::vector<std::shared_ptr<core::Completion<Answer>>> waiting;
    {
      std::lock_guard lock(pending_mutex_);
      closed_ = true;
      for (auto& [id, completion] : pending_) waiting.push_back(completion);
    }
    for (auto& completion : waiting) completion->TrySetCanceled();
  }

  std::shared_ptr<IRpcTransport> transport_;
  std::shared_ptr<const RpcRouter<T>> router_;
  T state_;
  core::ITimeSource& time_;
  boost::asio::any_io_executor executor_;
  const RpcSessionOptions options_;
  BinaryHandler on_binary_;

  // One queued message with the size of the frame it came in.
  struct Inbound {
    RpcMessage message;
    std::int64_t bytes = 0;
  };

  // Waits until `bytes` more fit the queue's byte budget (or the queue holds nothing), then
  // counts them. Throws OperationCanceled when `token` is cancelled first.
  boost::asio::awaitable<void> WaitForRoomAsync(std::int64_t bytes, core::CancelToken token) {
    for (;;) {
      std::shared_ptr<core::Completion<void>> room;
      {
        std::lock_guard lock(room_mutex_);
        if (queued_bytes_ == 0 || queued_bytes_ + bytes <= options_.inbound_bytes) {
          queued_bytes_ += bytes;
          co_return;
        }
        if (!room_) room_ = std::make_shared<core::Completion<void>>();
        room = room_;
      }
      co_await room->WaitAsync(token);
    }
  }
  void ReleaseRoom(std::int64_t bytes) {
    std::shared_ptr<core::Completion<void>> room;
    {
      std::lock_guard lock(room_mutex_);
      queued_bytes_ -= bytes;
      room = std::move(room_);
    }
    if (room) room->TrySetValue();
  }

  core::AsyncQueue<Inbound> inbound_;
  std::mutex room_mutex_;
  std::int64_t queued_bytes_ = 0;                 // frame bytes of the queued messages
  std::shared_ptr<core::Completion<void>> room_;  // completed when bytes leave the queue
  core::CancelSource lifetime_;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> reading_ended_{false};
  std::atomic<std::int64_t> next_id_{0};

  std::mutex pending_mutex_;
  bool closed_ = false;  // the read loop has ended: no response can come any more
  std::unordered_map<std::int64_t, std::shared_ptr<core::Completion<Answer>>> pending_;
};

}  // namespace corvan::rpc
