// An asynchronous lock: coroutines wait for it without blocking a thread, in arrival order, and a
// wait can be cancelled. The holder keeps it through an RAII guard, across co_await. Used where one
// writer at a time must own a stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "corvan/core/cancellation.h"
#include "corvan/core/wait_list.h"

namespace corvan::core {

class AsyncMutex {
 public:
  // Ownership of the lock; releases it when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }

    bool OwnsLock() const noexcept { return mutex_ != nullptr; }
    void Unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Closes the mutex. No guard may outlive it.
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
  void Release() noexcept;

  // Shared with the waiters' cancellation callbacks (ParkAsync).
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  bool locked_ = false;
  bool closed_ = false;
  detail::WaitList waiters_;
};

}  // namespace corvan::core
