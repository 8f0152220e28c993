// Makes any Asio operation cancellable by a CancelToken. The token's callback posts a terminal
// cancellation onto the awaiting coroutine's executor, where the operation lives; Asio's own
// per-operation slot takes only one handler and knows nothing of linked sources, so it is driven
// from here rather than used directly.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>
#include <utility>

#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"

namespace corvan::core {

namespace detail {

struct AsioCancelBinding {
  boost::asio::cancellation_signal signal;
  bool finished = false;  // touched on the coroutine's executor only
};

}  // namespace detail

// Awaits one Asio operation, given as a deferred operation (`socket.async_read_some(buffer,
// asio::deferred)`), and returns its completion arguments as a tuple (error code first) instead
// of throwing them. When `token` is cancelled the operation is cancelled and this throws
// OperationCanceled; an operation that completed anyway keeps its result.
//
// The awaiting coroutine must run on a strand (or a one-thread executor) that owns the I/O
// object, as every coroutine with I/O in this codebase does.
template <class Op>
auto CancellableAsync(CancelToken token, Op op)
    -> decltype(std::move(op)(boost::asio::as_tuple(boost::asio::use_awaitable))) {
  namespace asio = boost::asio;
  token.ThrowIfCancellationRequested();
  const auto executor = co_await asio::this_coro::executor;
  auto binding = std::make_shared<detail::AsioCancelBinding>();
  CancelRegistration registration = token.Register([executor, binding] {
    asio::post(executor, [binding] {
      if (!binding->finished) binding->signal.emit(asio::cancellation_type::terminal);
    });
  });
  auto completion =
      asio::bind_cancellation_slot(binding->signal.slot(), asio::as_tuple(asio::use_awaitable));
  auto result = co_await std::move(op)(std::move(completion));
  binding->finished = true;
  registration.Reset();
  if (std::get<0>(result) == asio::error::operation_aborted && token.IsCancellationRequested()) {
    throw OperationCanceled();
  }
  co_return result;
}

}  // namespace corvan::core
