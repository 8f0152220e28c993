// Makes any Asio operation cancellable by a CancelToken. Asio's own per-operation slot takes only
// one handler, knows nothing of linked sources, and must be emitted where the operation lives, so
// it is driven from here: the operation is started, cancelled and completed on one strand, and
// the token's callback only posts to that strand.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"

namespace corvan::core {

namespace detail {

// `executor` itself when it is a strand, else a new strand on it.
boost::asio::any_io_executor OperationStrand(const boost::asio::any_io_executor& executor);

// One awaited operation. Every member but the constants is touched on `strand` only.
template <class Tuple>
class AsioCancelOp : public std::enable_shared_from_this<AsioCancelOp<Tuple>> {
 public:
  using Handler =
      boost::asio::any_completion_handler<void(std::exception_ptr, std::optional<Tuple>)>;

  AsioCancelOp(boost::asio::any_io_executor awaiter, boost::asio::any_io_executor strand)
      : awaiter_(std::move(awaiter)), strand_(std::move(strand)) {}

  const boost::asio::any_io_executor& Strand() const noexcept { return strand_; }

  // Start, posted to the strand. Spelled out with a deleted copy for the same reason as
  // Resumption below.
  template <class Op>
  struct Starter {
    std::shared_ptr<AsioCancelOp> state;
    Op op;
    Handler handler;

    Starter(std::shared_ptr<AsioCancelOp> s, Op o, Handler h)
        : state(std::move(s)), op(std::move(o)), handler(std::move(h)) {}
    Starter(Starter&&) = default;
    Starter(const Starter&) = delete;
    void operator()() { state->Start(std::move(op), std::move(handler)); }
  };

  // Runs on the strand: starts the operation unless a cancellation came first.
  template <class Op>
  void Start(Op op, Handler handler) {
    namespace asio = boost::asio;
    // Swapped in, not assigned: this Asio version's move assignment of the type-erased handler
    // copies from an lvalue and recurses without end.
    handler_.swap(handler);
    if (cancel_requested_) {
      Resume(std::make_exception_ptr(OperationCanceled()), std::nullopt);
      return;
    }
    started_ = true;
    auto self = this->shared_from_this();
    std::move(op)(asio::bind_cancellation_slot(
        signal_.slot(), asio::bind_executor(strand_, [self](auto... results) {
          self->Complete(Tuple(std::move(results)...));
        })));
    // An operation that hooked the slot ends promptly when it is emitted; one that did not (the
    // resolver, for one) would run to its own end, so its await is ended without it.
    hooked_ = signal_.slot().has_handler();
  }

  // Runs on the strand.
  void Cancel() {
    if (resumed_ || completed_) return;
    cancel_requested_ = true;
    if (!started_) return;
    if (hooked_) {
      signal_.emit(boost::asio::cancellation_type::terminal);
    } else {
      // The operation goes on in the background, owning its state through this object, and its
      // result is dropped when it ends.
      Resume(std::make_exception_ptr(OperationCanceled()), std::nullopt);
    }
  }

 private:
  // The posted resumption, with a deleted copy: a lambda holding the type-erased handler would
  // look copyable, and a copy would wrap the handler in itself.
  struct Resumption {
    Handler handler;
    std::exception_ptr error;
    std::optional<Tuple> result;

    Resumption(Handler h, std::exception_ptr e, std::optional<Tuple> r)
        : handler(std::move(h)), error(std::move(e)), result(std::move(r)) {}
    Resumption(Resumption&&) = default;
    Resumption(const Resumption&) = delete;
    void operator()() { std::move(handler)(std::move(error), std::move(result)); }
  };

  void Complete(Tuple result) {
    completed_ = true;
    if (!resumed_) Resume(nullptr, std::move(result));
  }

  void Resume(std::exception_ptr error, std::optional<Tuple> result) {
    resumed_ = true;
    Handler handler;
    handler.swap(handler_);
    Resumption resumption(std::move(handler), std::move(error), std::move(result));
    if (awaiter_ == strand_) {
      // The awaiting coroutine runs on this strand: resume it here, as Asio itself would.
      boost::asio::dispatch(awaiter_, std::move(resumption));
    } else {
      boost::asio::post(awaiter_, std::move(resumption));
    }
  }

  const boost::asio::any_io_executor awaiter_;
  const boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
  Handler handler_;
  bool cancel_requested_ = false;
  bool started_ = false;
  bool hooked_ = false;
  bool completed_ = false;
  bool resumed_ = false;
};

}  // namespace detail

// Awaits one Asio operation, given as a deferred operation (`socket.async_read_some(buffer,
// asio::deferred)`), and returns its completion arguments as a tuple (error code first) instead
// of throwing them. When `token` is cancelled the operation is cancelled and this throws
// OperationCanceled; an operation that completed anyway keeps its result.
//
// Safe on any executor. On a strand (every coroutine with I/O in this codebase runs on the strand
// of its I/O objects) the operation runs there; on any other executor it runs on a strand of its
// own, so that its cancellation never races its completion.
//
// An operation that ignores per-operation cancellation (the resolver) is not waited for: the
// await ends at once with OperationCanceled and the operation finishes in the background. Such an
// operation must own what it uses, as the resolver does; the operations that read into or write
// from the caller's buffers all honour cancellation.
template <class Op>
auto CancellableAsync(CancelToken token, Op op)
    -> decltype(std::move(op)(boost::asio::as_tuple(boost::asio::use_awaitable))) {
  namespace asio = boost::asio;
  using Tuple = typename decltype(std::move(op)(asio::as_tuple(asio::use_awaitable)))::value_type;
  using State = detail::AsioCancelOp<Tuple>;
  token.ThrowIfCancellationRequested();
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, detail::OperationStrand(executor));
  CancelRegistration registration =
      token.Register([state] { asio::post(state->Strand(), [state] { state->Cancel(); }); });
  auto initiate = [&state, &op](auto handler) {
    typename State::template Starter<Op> start(state, std::move(op),
                                               typename State::Handler(std::move(handler)));
    asio::dispatch(state->Strand(), std::move(start));
  };
  std::optional<Tuple> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(std::exception_ptr, std::optional<Tuple>)>(
          initiate, asio::use_awaitable);
  registration.Reset();
  if (std::get<0>(*result) == asio::error::operation_aborted && token.IsCancellationRequested()) {
    throw OperationCanceled();
  }
  co_return std::move(*result);
}

}  // namespace corvan::core
