/*
 * Counts the running children of a scope and signals when none is left. A stretch with at least
 * one child is a busy period with its own completion: the first child to start creates it, the
 * last to end completes it, and joins wait on it. The scope, its children and its joins share the
 * state, whose mutex guards the count, the first failure and the current completion.
 */
#include "corvan/core/task_scope.h"

#include "corvan/core/errors.h"

namespace corvan::core {

namespace asio = boost::asio;

namespace detail {

void TaskScopeState::ChildStarted() {
  std::lock_guard lock(mutex_);
  // Only the step from 0 to 1 makes a completion, since the one before it is already used up.
  // Spawn counts the child before starting it, so a join right after Spawn waits for it.
  if (active_++ == 0) idle_ = std::make_shared<Completion<void>>();
}

void TaskScopeState::ChildEnded(std::exception_ptr failure) {
  bool stopped_as_asked = false;
  // The type of a failure shows only by rethrowing it. An OperationCanceled thrown while the scope
  // is not cancelled is kept like any other failure.
  if (failure && source.IsCancellationRequested()) {
    try {
      std::rethrow_exception(failure);
    } catch (const OperationCanceled&) {
      stopped_as_asked = true;
    } catch (...) {
    }
  }
  std::shared_ptr<Completion<void>> idle;
  {
    std::lock_guard lock(mutex_);
    if (failure && !stopped_as_asked && !first_failure_) first_failure_ = failure;
    // The move leaves `idle_` null under the same lock that brings the count to 0, so Idle never
    // returns a finished period. The signal is given after the lock is released.
    if (--active_ == 0) idle = std::move(idle_);
  }
  if (idle) idle->TrySetValue();
}

std::size_t TaskScopeState::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::exception_ptr TaskScopeState::FirstFailure() const {
  std::lock_guard lock(mutex_);
  return first_failure_;
}

std::shared_ptr<Completion<void>> TaskScopeState::Idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace detail

namespace {

// Free coroutines holding the state in their own frames, so a join outlives the scope object.
asio::awaitable<void> JoinStateAsync(std::shared_ptr<detail::TaskScopeState> state,
                                     CancelToken token) {
  // Without this check, a cancelled token would go unnoticed when no child is running.
  token.ThrowIfCancellationRequested();
  // A child spawned while the join waits opens a new busy period only after the current one has
  // ended, so waiting period after period ends exactly when no child is left.
  while (std::shared_ptr<Completion<void>> idle = state->Idle()) {
    // The local pointer keeps the completion alive after ChildEnded has taken it out of the state.
    co_await idle->WaitAsync(token);
  }
}

asio::awaitable<bool> JoinStateForAsync(std::shared_ptr<detail::TaskScopeState> state,
                                        ITimeSource& time, std::chrono::nanoseconds bound,
                                        CancelToken token) {
  token.ThrowIfCancellationRequested();
  // An idle scope answers true without arming an alarm, even for a bound of zero.
  if (state->Idle() == nullptr) co_return true;
  const std::function<asio::awaitable<void>(CancelToken)> wait = [state](CancelToken limit) {
    return JoinStateAsync(state, std::move(limit));
  };
  if (co_await detail::WaitWithinAsync(time, bound, std::move(token), wait)) co_return true;
  co_return state->Idle() == nullptr;
}

}  // namespace

TaskScope::TaskScope(asio::any_io_executor executor, CancelToken parent)
    : executor_(std::move(executor)), state_(std::make_shared<detail::TaskScopeState>(parent)) {}

TaskScope::~TaskScope() { state_->source.Cancel(); }

asio::awaitable<void> TaskScope::JoinAsync(CancelToken token) const {
  return JoinStateAsync(state_, std::move(token));
}

asio::awaitable<bool> TaskScope::JoinForAsync(ITimeSource& time, std::chrono::nanoseconds bound,
                                              CancelToken token) const {
  return JoinStateForAsync(state_, time, bound, std::move(token));
}

asio::awaitable<bool> TaskScope::StopAsync(ITimeSource& time, std::chrono::nanoseconds bound,
                                           CancelToken token) {
  // This is not a coroutine, so the children are cancelled at the call itself, before the result
  // is awaited and even if `token` is already cancelled.
  Cancel();
  return JoinStateForAsync(state_, time, bound, std::move(token));
}

}  // namespace corvan::core
