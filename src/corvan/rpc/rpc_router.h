// The table of method handlers that an RPC session consults for every request and notification
// of its peer. Typed handlers become uniform routes: the router reads the params into the
// handler's record, runs it, writes its result back as JSON and builds the reply, including the
// error replies for unknown methods, unreadable params and failed handlers. One router is built
// before the first dispatch and then only read, so any number of sessions share it.
//
//   auto router = std::make_shared<RpcRouter<Conn>>();
//   router->On<StateSyncParams, StateSyncResult>("corvan.state.sync", HandleStateSync)
//       .OnNotify<OutboxAckParams>("corvan.outbox.ack", HandleAck);
//
// A request handler is called as handler(T& state, Params params, core::CancelToken token) and
// returns awaitable<core::Result<R>>; a notification handler returns awaitable<void>. Handlers are
// stored in the router and must stay callable for its whole life.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"
#include "corvan/core/json.h"
#include "corvan/core/json_record.h"
#include "corvan/core/result.h"
#include "corvan/rpc/rpc_message.h"

namespace corvan::rpc {

// The fixed texts of the router's error replies. The handler's own text never reaches the peer.
inline constexpr std::string_view kUnknownMethod = "unknown method ";
inline constexpr std::string_view kParamsNotParsed = "params could not be parsed";
inline constexpr std::string_view kInternalError = "internal error";

// The JSON value of anything the record machinery can write.
template <class V>
boost::json::value ToJsonValue(const V& value) {
  if constexpr (std::is_same_v<V, boost::json::value>) {
    return value;
  } else {
    return core::ParseJsonText(core::ToJson(value));
  }
}

template <class T>
class RpcRouter {
 public:
  // The uniform handler form: the state, the message's params (none when absent or JSON null) and
  // the token; the result is the reply's value, or no value.
  using RouteResult = core::Result<std::optional<boost::json::value>>;
  using Route = std::function<boost::asio::awaitable<RouteResult>(
      T& state, std::optional<boost::json::value> params, core::CancelToken token)>;
  // Told of every handler failure (method name, failure) before the internal error is built.
  using ErrorCallback = std::function<void(std::string_view method, std::exception_ptr failure)>;

  explicit RpcRouter(ErrorCallback on_error = {}) : on_error_(std::move(on_error)) {}
  RpcRouter(const RpcRouter&) = delete;
  RpcRouter& operator=(const RpcRouter&) = delete;

  // Registers a request route; a later registration of the same name replaces it. Only before
  // the first dispatch (InvalidOperation afterwards).
  template <class Params, class R, class Handler>
  RpcRouter& On(std::string name, Handler handler) {
    Route route = [handler = std::move(handler)](T& state, std::optional<boost::json::value> params,
                                                 core::CancelToken token) {
      return RunRequestAsync<Params, R>(handler, state, std::move(params), std::move(token));
    };
    return Add(std::move(name), std::move(route));
  }

  // Registers a notification route the same way. Called as a request it is answered with {}.
  template <class Params, class Handler>
  RpcRouter& OnNotify(std::string name, Handler handler) {
    Route route = [handler = std::move(handler)](T& state, std::optional<boost::json::value> params,
                                                 core::CancelToken token) {
      return RunNotificationAsync<Params>(handler, state, std::move(params), std::move(token));
    };
    return Add(std::move(name), std::move(route));
  }

  // The reply to one received message that is not a response, or nothing when none is due (a
  // notification, whatever its outcome). Throws OperationCanceled only when the handler ends with
  // a cancellation while `token` is cancelled, and whatever the error callback throws.
  boost::asio::awaitable<std::optional<RpcMessage>> DispatchAsync(T& state, RpcMessage message,
                                                                  core::CancelToken token) const {
    sealed_.store(true, std::memory_order_relaxed);
    const std::string name = message.method.value_or(std::string());
    const auto found = routes_.find(name);
    if (found == routes_.end()) {
      if (!message.id) co_return std::nullopt;
      co_return RpcMessage::ErrorResponse(
          message.id,
          core::CorvanError{core::ErrorCode::Unsupported, std::string(kUnknownMethod) + name});
    }

    RouteResult result;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
      result = co_await found->second(state, std::move(message.params), token);
    } catch (const core::OperationCanceled&) {
      cancelled = true;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (cancelled && token.IsCancellationRequested()) std::rethrow_exception(failure);
    if (failure) {
      if (on_error_) on_error_(name, failure);
      result = RouteResult::Fail(core::ErrorCode::Internal, std::string(kInternalError));
    }

    if (!message.id) co_return std::nullopt;
    if (result.error) co_return RpcMessage::ErrorResponse(message.id, *result.error);
    RpcMessage reply;
    reply.id = message.id;
    reply.result = result.value ? std::move(*result.value) : EmptyObject();
    co_return reply;
  }

  // Reads the params as `Params`; absent params, and params of JSON null, read as "{}", so every
  // member keeps its default. False, with `out` empty, on a JSON fault or a read that yields no
  // object; any other failure of the read propagates.
  template <class Params>
  static bool TryParse(const std::optional<boost::json::value>& params,
                       std::optional<Params>& out) {
    out.reset();
    try {
      if (params && !params->is_null()) {
        out.emplace(core::FromJson<Params>(*params));
      } else {
        out.emplace(core::FromJson<Params>(boost::json::value(boost::json::object())));
      }
    } catch (const core::JsonError&) {
      out.reset();
      return false;
    }
    if constexpr (core::json_detail::IsOptional<Params>::value) {
      if (!out->has_value()) {
        out.reset();
        return false;
      }
    }
    return true;
  }

  // The result of a success reply whose route gave no value: {}.
  static const boost::json::value& EmptyObject() {
    static const boost::json::value empty(boost::json::object{});
    return empty;
  }

 private:
  RpcRouter& Add(std::string name, Route route) {
    if (sealed_.load(std::memory_order_relaxed)) {
      throw core::InvalidOperation("routes must be registered before the first dispatch");
    }
    routes_.insert_or_assign(std::move(name), std::move(route));
    return *this;
  }

  static RouteResult InvalidParams() {
    return RouteResult::Fail(core::ErrorCode::InvalidParams, std::string(kParamsNotParsed));
  }

  template <class Params, class R, class Handler>
  static boost::asio::awaitable<RouteResult> RunRequestAsync(
      const Handler& handler, T& state, std::optional<boost::json::value> params,
      core::CancelToken token) {
    std::optional<Params> parsed;
    if (!TryParse<Params>(params, parsed)) co_return InvalidParams();
    core::Result<R> result = co_await handler(state, std::move(*parsed), token);
    if (result.error) co_return RouteResult{std::nullopt, std::move(result.error)};
    co_return RouteResult::Ok(ToJsonValue(result.value));
  }

  template <class Params, class Handler>
  static boost::asio::awaitable<RouteResult> RunNotificationAsync(
      const Handler& handler, T& state, std::optional<boost::json::value> params,
      core::CancelToken token) {
    std::optional<Params> parsed;
    if (!TryParse<Params>(params, parsed)) co_return InvalidParams();
    co_await handler(state, std::move(*parsed), token);
    co_return RouteResult::Ok(std::nullopt);
  }

  ErrorCallback on_error_;
  std::unordered_map<std::string, Route> routes_;
  mutable std::atomic<bool> sealed_{false};
};

}  // namespace corvan::rpc
