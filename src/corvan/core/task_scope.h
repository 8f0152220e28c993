// A scope for a group of child coroutines that start, stop and end together: receive loops of a
// session, the stops of a set of blocks, the rows of a phase table. The owner spawns children into
// it, cancels them all with one call and joins them all, bounded by a time source; the scope
// keeps the first failure of a child and lets the other children go on, so one failing stop never
// keeps the rest from stopping.
//
//   TaskScope scope(strand, session_token);  // children see a token linked to session_token
//   scope.Spawn(ReceiveLoopAsync(socket, scope.Token()));
//   scope.Spawn(block->StopAsync());       // a child's failure is kept, the others go on
//   ...
//   bool all_ended = co_await scope.StopAsync(time, std::chrono::seconds(5));
//   if (auto failure = scope.FirstFailure()) std::rethrow_exception(failure);
//
// Children that have not ended when a bounded join gives up are abandoned, not destroyed: they
// keep running, and the state they report into lives as long as the last of them, also after the
// scope itself is gone. A child must therefore own (or share) everything it uses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "corvan/core/cancellation.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"

namespace corvan::core {

namespace detail {

// What the children of one scope share with it.
class TaskScopeState {
 public:
  explicit TaskScopeState(const CancelToken& parent) : source(parent) {}

  void ChildStarted();
  // Records the child's end: a failure is kept when it is the first, unless it is the
  // OperationCanceled of a child stopped by the scope.
  void ChildEnded(std::exception_ptr failure);
  std::size_t Active() const;
  std::exception_ptr FirstFailure() const;
  // The signal of the current busy period, or null when no child is running.
  std::shared_ptr<Completion<void>> Idle() const;

  CancelSource source;

 private:
  mutable std::mutex mutex_;
  std::size_t active_ = 0;
  std::exception_ptr first_failure_;
  std::shared_ptr<Completion<void>> idle_;
};

template <class T>
boost::asio::awaitable<T> RunChild(std::shared_ptr<TaskScopeState> state,
                                   boost::asio::awaitable<T> work) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(work);
    } catch (...) {
      failure = std::current_exception();
    }
    state->ChildEnded(failure);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(work));
    } catch (...) {
      failure = std::current_exception();
    }
    state->ChildEnded(failure);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }
}

}  // namespace detail

class TaskScope {
 public:
  // Children run on `executor`; the scope's token is cancelled by Cancel and by `parent`.
  explicit TaskScope(boost::asio::any_io_executor executor, CancelToken parent = {});
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  // Cancels the children and does not wait for them.
  ~TaskScope();

  // The token children take to see the scope's stop.
  CancelToken Token() const { return state_->source.Token(); }
  bool IsCancellationRequested() const noexcept { return state_->source.IsCancellationRequested(); }

  // Starts `work` as a child. The handle may be dropped: the scope tracks the child either way.
  // A child spawned after Cancel still runs, and sees a cancelled token.
  template <class T>
  Task<T> Spawn(boost::asio::awaitable<T> work) {
    state_->ChildStarted();
    return core::Spawn(executor_, detail::RunChild<T>(state_, std::move(work)));
  }

  // Cancels the scope's token; the callbacks of the children's waits have run when it returns
  // (unless another thread is cancelling the same token at that moment).
  void Cancel() { state_->source.Cancel(); }

  // Waits until every child has ended, also those spawned while it waits. Children's failures are
  // not rethrown (see FirstFailure). Throws OperationCanceled when `token` is cancelled first.
  boost::asio::awaitable<void> JoinAsync(CancelToken token = {}) const;
  // The same, at most `bound` on `time`: true when every child has ended, false when some were
  // still running as the bound ran out (they keep running). Throws OperationCanceled when `token`
  // is cancelled first.
  boost::asio::awaitable<bool> JoinForAsync(ITimeSource& time, std::chrono::nanoseconds bound,
                                            CancelToken token = {}) const;
  // Cancel, then JoinForAsync: the usual teardown.
  boost::asio::awaitable<bool> StopAsync(ITimeSource& time, std::chrono::nanoseconds bound,
                                         CancelToken token = {});

  // The failure of the first child that failed, or null. A child that ends with OperationCanceled
  // once the scope is cancelled has stopped as asked and counts as no failure.
  std::exception_ptr FirstFailure() const { return state_->FirstFailure(); }
  // Children that have not ended yet.
  std::size_t ActiveCount() const { return state_->Active(); }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<detail::TaskScopeState> state_;
};

}  // namespace corvan::core
