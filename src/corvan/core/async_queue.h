// A bounded asynchronous queue: writers wait while it is full, readers wait while it is empty,
// both cancellable; nothing is dropped for lack of room. Close ends writing: readers first drain
// what is queued and then see the end, and writers still waiting fail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"
#include "corvan/core/wait_list.h"

namespace corvan::core {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
  }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;
  // Closes the queue. No wait may outlive it.
  ~AsyncQueue() { Close(); }

  // Appends `value`, waiting while the queue is full. Throws InvalidOperation once the queue is
  // closed (also for a writer that was waiting when it closed) and OperationCanceled when `token`
  // is cancelled first; in both cases the value is not queued.
  boost::asio::awaitable<void> WriteAsync(T value, CancelToken token = {}) {
    token.ThrowIfCancellationRequested();
    WriteWaiter waiter;
    waiter.value = &value;
    const std::function<void(detail::Waiter&)> decide = [this](detail::Waiter& w) {
      auto& writer = static_cast<WriteWaiter&>(w);
      if (closed_) {
        detail::Resume(w, ClosedError());
      } else if (items_.size() < capacity_) {
        PushLocked(std::move(*writer.value));
        detail::Resume(w, nullptr);
      } else {
        writers_.PushBack(w);
      }
    };
    co_await detail::ParkAsync(mutex_, waiter, token, decide);
  }

  // Appends `value` if there is room and the queue is open; false otherwise (value untouched).
  bool TryWrite(T& value) {
    std::lock_guard lock(*mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // The next value in arrival order, waiting while the queue is empty; nothing once the queue is
  // closed and drained. Throws OperationCanceled when `token` is cancelled first.
  boost::asio::awaitable<std::optional<T>> ReadAsync(CancelToken token = {}) {
    token.ThrowIfCancellationRequested();
    ReadWaiter waiter;
    const std::function<void(detail::Waiter&)> decide = [this](detail::Waiter& w) {
      auto& reader = static_cast<ReadWaiter&>(w);
      if (!items_.empty()) {
        reader.slot.emplace(PopLocked());
        detail::Resume(w, nullptr);
      } else if (closed_) {
        detail::Resume(w, nullptr);
      } else {
        readers_.PushBack(w);
      }
    };
    co_await detail::ParkAsync(mutex_, waiter, token, decide);
    co_return std::move(waiter.slot);
  }

  std::optional<T> TryRead() {
    std::lock_guard lock(*mutex_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Ends writing and wakes everyone: waiting readers see the end (the queue is empty whenever a
  // reader waits), waiting writers fail. Values already queued stay readable.
  void Close() {
    std::lock_guard lock(*mutex_);
    closed_ = true;
    while (detail::Waiter* reader = readers_.PopFront()) detail::Resume(*reader, nullptr);
    while (detail::Waiter* writer = writers_.PopFront()) detail::Resume(*writer, ClosedError());
  }

  std::size_t Count() const {
    std::lock_guard lock(*mutex_);
    return items_.size();
  }
  std::size_t Capacity() const noexcept { return capacity_; }

 private:
  struct WriteWaiter : detail::Waiter {
    T* value = nullptr;
  };
  struct ReadWaiter : detail::Waiter {
    std::optional<T> slot;
  };

  static std::exception_ptr ClosedError() {
    return std::make_exception_ptr(InvalidOperation("the queue is closed"));
  }

  // A waiting reader means the queue is empty: hand the value over directly.
  void PushLocked(T&& value) {
    if (detail::Waiter* w = readers_.PopFront()) {
      static_cast<ReadWaiter*>(w)->slot.emplace(std::move(value));
      detail::Resume(*w, nullptr);
    } else {
      items_.push_back(std::move(value));
    }
  }

  // Taking a value makes room for the first waiting writer.
  T PopLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    if (detail::Waiter* w = writers_.PopFront()) {
      items_.push_back(std::move(*static_cast<WriteWaiter*>(w)->value));
      detail::Resume(*w, nullptr);
    }
    return value;
  }

  const std::size_t capacity_;
  // Shared with the waiters' cancellation callbacks (ParkAsync).
  mutable std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  bool closed_ = false;
  std::deque<T> items_;
  detail::WaitList readers_;
  detail::WaitList writers_;
};

}  // namespace corvan::core
