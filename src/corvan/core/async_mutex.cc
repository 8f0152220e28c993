/*
 * Hands one lock from coroutine to coroutine. LockStateAsync takes the lock if free or queues its
 * waiter, Release passes ownership to the first waiter, and Close fails those still queued. All of
 * them work on the shared State under its mutex.
 */
#include "corvan/core/async_mutex.h"

#include "corvan/core/errors.h"

namespace corvan::core {
namespace {

std::exception_ptr ClosedError() {
  return std::make_exception_ptr(ObjectDisposed("the lock is closed"));
}

}  // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Without this, the old state would be dropped while still locked and its waiters would stay
    // parked.
    Unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::Unlock() noexcept {
  // Emptying state_ first makes a second Unlock do nothing.
  if (state_ != nullptr) std::exchange(state_, nullptr)->Release();
}

AsyncMutex::~AsyncMutex() { Close(); }

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::LockAsync(CancelToken token) {
  // The coroutine gets its own reference to the state, so it does not use `this` while waiting.
  return LockStateAsync(state_, std::move(token));
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::LockStateAsync(std::shared_ptr<State> state,
                                                                     CancelToken token) {
  token.ThrowIfCancellationRequested();
  detail::Waiter waiter;
  const std::function<void(detail::Waiter&)> decide = [&state](detail::Waiter& w) {
    if (state->closed) {
      detail::Resume(w, ClosedError());
    } else if (!state->locked) {
      state->locked = true;
      detail::Resume(w, nullptr);
    } else {
      state->waiters.PushBack(w);
    }
  };
  co_await detail::ParkAsync(state->mutex, waiter, token, decide);
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  std::lock_guard lock(*state_->mutex);
  // Waiters queue only while `locked` is true, so this test also prevents overtaking them.
  if (state_->closed || state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

void AsyncMutex::Close() {
  std::lock_guard lock(*state_->mutex);
  state_->closed = true;
  while (detail::Waiter* waiter = state_->waiters.PopFront()) {
    detail::Resume(*waiter, ClosedError());
  }
}

void AsyncMutex::State::Release() noexcept {
  std::lock_guard lock(*mutex);
  // The lock passes straight to the first waiter, so nobody can overtake the queue.
  if (detail::Waiter* next = waiters.PopFront()) {
    // `locked` stays true, so TryLock cannot slip in before the waiter resumes.
    detail::Resume(*next, nullptr);
  } else {
    locked = false;
  }
}

}  // namespace corvan::core
