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
    Unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::Unlock() noexcept {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->Release();
}

AsyncMutex::~AsyncMutex() { Close(); }

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::LockAsync(CancelToken token) {
  token.ThrowIfCancellationRequested();
  detail::Waiter waiter;
  const std::function<void(detail::Waiter&)> decide = [this](detail::Waiter& w) {
    if (closed_) {
      detail::Resume(w, ClosedError());
    } else if (!locked_) {
      locked_ = true;
      detail::Resume(w, nullptr);
    } else {
      waiters_.PushBack(w);
    }
  };
  co_await detail::ParkAsync(mutex_, waiter, token, decide);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  std::lock_guard lock(*mutex_);
  if (closed_ || locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::Close() {
  std::lock_guard lock(*mutex_);
  closed_ = true;
  while (detail::Waiter* waiter = waiters_.PopFront()) detail::Resume(*waiter, ClosedError());
}

void AsyncMutex::Release() noexcept {
  std::lock_guard lock(*mutex_);
  // The lock passes straight to the first waiter, so nobody can overtake the queue.
  if (detail::Waiter* next = waiters_.PopFront()) {
    detail::Resume(*next, nullptr);
  } else {
    locked_ = false;
  }
}

}  // namespace corvan::core
