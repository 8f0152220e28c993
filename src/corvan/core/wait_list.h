// The parking machinery under Completion, AsyncMutex and AsyncQueue: a coroutine parks itself as a
// Waiter on an owner's list, and the owner (or the waiter's token) takes it off and resumes it.
// Resumption is always posted to the waiter's executor, never run inline on the waking thread.
// Not for use outside corvan/core.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "corvan/core/cancellation.h"

namespace corvan::core::detail {

class WaitList;

// One parked coroutine. It lives on the coroutine's frame; the owner only points at it.
struct Waiter {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(std::exception_ptr)> handler;
  WaitList* list = nullptr;  // the list it is parked on, under the owner's mutex
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool cancel_requested = false;
  // Last member, so it is destroyed first: a token callback still running elsewhere is waited
  // for before the rest of the waiter goes away.
  CancelRegistration registration;
};

// An intrusive FIFO of waiters. Guarded by the owner's mutex.
class WaitList {
 public:
  bool Empty() const noexcept { return head_ == nullptr; }
  void PushBack(Waiter& waiter) noexcept;
  void Remove(Waiter& waiter) noexcept;
  Waiter* PopFront() noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Resumes a waiter that is on no list, with `error` (null for success), by posting to its
// executor. The waiter must not be touched afterwards: its coroutine may already be running.
void Resume(Waiter& waiter, std::exception_ptr error);

// Parks the calling coroutine. Once the waiter is armed, `decide` runs under `mutex` and must
// either Resume the waiter at once or push it onto one of the owner's lists. A cancellation of
// `token` takes the waiter off its list and resumes it with OperationCanceled. Rethrows the error
// the waiter is resumed with.
//
// The waiter's token callback keeps `mutex` alive: an owner may resume its waiters and be gone
// (a destroyed completion, a closed lock) before they run, and a cancellation in that gap still
// takes the lock to find the waiter off every list.
boost::asio::awaitable<void> ParkAsync(const std::shared_ptr<std::mutex>& mutex, Waiter& waiter,
                                       const CancelToken& token,
                                       const std::function<void(Waiter&)>& decide);

}  // namespace corvan::core::detail
