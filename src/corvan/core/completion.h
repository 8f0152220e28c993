// A one-shot completion: set once with a value, a failure or a cancellation; any number of
// coroutines wait for it. Waiters are resumed asynchronously on their own executors, never inline
// on the thread that sets it. The completion must outlive its waiters' waits; destroying it fails
// the waits still parked with ObjectDisposed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "corvan/core/cancellation.h"
#include "corvan/core/wait_list.h"

namespace corvan::core {

namespace detail {

// The untyped part: the done flag, the failure and the parked waiters.
class CompletionCore {
 public:
  CompletionCore() = default;
  CompletionCore(const CompletionCore&) = delete;
  CompletionCore& operator=(const CompletionCore&) = delete;
  ~CompletionCore();

  bool IsCompleted() const;
  // Waits until the completion is set, however it was set; throws only OperationCanceled when
  // `token` is cancelled first (the completion is unchanged).
  boost::asio::awaitable<void> WaitDoneAsync(CancelToken token = {});
  // Blocks the calling thread until the completion is set. Never call it on a pool thread.
  void BlockingWait() const;

 protected:
  // Sets the completion: `store` runs under the lock first. False when it was already set.
  template <class Store>
  bool Complete(std::exception_ptr error, Store&& store) {
    std::lock_guard lock(*mutex_);
    if (done_) return false;
    store();
    error_ = std::move(error);
    done_ = true;
    WakeAllLocked();
    return true;
  }
  // Valid once done: the failure, or null.
  const std::exception_ptr& Error() const noexcept { return error_; }

 private:
  void WakeAllLocked();

  // Shared with the waiters' cancellation callbacks (ParkAsync).
  mutable std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  mutable std::condition_variable done_changed_;
  bool done_ = false;
  std::exception_ptr error_;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class Completion : public detail::CompletionCore {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  bool TrySetValue() requires std::is_void_v<T> {
    return Complete(nullptr, [this] { value_.emplace(); });
  }
  template <class U = T>
  requires(!std::is_void_v<U>) bool TrySetValue(std::type_identity_t<U> value) {
    return Complete(nullptr, [this, &value] { value_.emplace(std::move(value)); });
  }
  bool TrySetException(std::exception_ptr error) {
    return Complete(std::move(error), [] {});
  }
  // Sets the completion to a cancellation: waiters get OperationCanceled.
  bool TrySetCanceled();

  // The value, or the failure rethrown; OperationCanceled when `token` is cancelled first.
  // The value is copied for each waiter.
  boost::asio::awaitable<T> WaitAsync(CancelToken token = {}) {
    co_await WaitDoneAsync(token);
    co_return Result();
  }
  // The blocking form of WaitAsync, for threads outside the pool (tests, the entry point).
  T Get() {
    BlockingWait();
    return Result();
  }

 private:
  T Result() const {
    if (Error()) std::rethrow_exception(Error());
    if constexpr (!std::is_void_v<T>) return *value_;
  }

  std::optional<Stored> value_;
};

std::exception_ptr MakeCanceledError();

template <class T>
bool Completion<T>::TrySetCanceled() {
  return TrySetException(MakeCanceledError());
}

}  // namespace corvan::core
