// An asynchronous lock: coroutines wait for it without blocking a thread, in arrival order, and a
// wait can be cancelled. The holder keeps it through an RAII guard, across co_await. Used where one
// writer at a time must own a stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corvan/core/cancellation.h"
#include "corvan/core/wait_list.h"

namespace corvan::core {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock; releases it when destroyed. A guard shares the lock's state, so it may
  // outlive the mutex object: releasing it then only ends the ownership.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }

    bool OwnsLock() const noexcept { return state_ != nullptr; }
    void Unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Closes the mutex. A waiter the lock was already handed to still gets its guard.
  ~AsyncMutex();

  // Waits for the lock, first come first served. Throws OperationCanceled when `token` is
  // cancelled first, ObjectDisposed once the mutex is closed.
  boost::asio::awaitable<Guard> LockAsync(CancelToken token = {});
  // Takes the lock if it is free and nobody waits.
  std::optional<Guard> TryLock();
  // Fails every queued wait and every later one with ObjectDisposed. The current holder keeps
  // the lock until its guard releases it.
  void Close();

 private:
  // Shared by the mutex, its guards and the coroutines waiting for it, so that a hand-over
  // posted to a waiter finds it alive whatever the owner did meanwhile.
  struct State {
    void Release() noexcept;

    // Shared with the waiters' cancellation callbacks (ParkAsync).
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    bool locked = false;
    bool closed = false;
    detail::WaitList waiters;
  };

  static boost::asio::awaitable<Guard> LockStateAsync(std::shared_ptr<State> state,
                                                      CancelToken token);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvan::core
