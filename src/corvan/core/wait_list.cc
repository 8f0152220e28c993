#include "corvan/core/wait_list.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "corvan/core/errors.h"

namespace corvan::core::detail {

namespace asio = boost::asio;

void WaitList::PushBack(Waiter& waiter) noexcept {
  waiter.list = this;
  waiter.next = nullptr;
  waiter.prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
}

void WaitList::Remove(Waiter& waiter) noexcept {
  if (waiter.prev != nullptr) {
    waiter.prev->next = waiter.next;
  } else {
    head_ = waiter.next;
  }
  if (waiter.next != nullptr) {
    waiter.next->prev = waiter.prev;
  } else {
    tail_ = waiter.prev;
  }
  waiter.prev = waiter.next = nullptr;
  waiter.list = nullptr;
}

Waiter* WaitList::PopFront() noexcept {
  Waiter* first = head_;
  if (first != nullptr) Remove(*first);
  return first;
}

void Resume(Waiter& waiter, std::exception_ptr error) {
  waiter.list = nullptr;
  auto executor = waiter.executor;
  auto handler = std::move(waiter.handler);
  asio::post(executor, [handler = std::move(handler), error = std::move(error)]() mutable {
    std::move(handler)(std::move(error));
  });
}

asio::awaitable<void> ParkAsync(std::mutex& mutex, Waiter& waiter, const CancelToken& token,
                                const std::function<void(Waiter&)>& decide) {
  waiter.executor = co_await asio::this_coro::executor;
  auto initiate = [&mutex, &waiter, &token, &decide](auto handler) {
    waiter.handler = std::move(handler);
    waiter.registration = token.Register([&mutex, &waiter] {
      std::lock_guard lock(mutex);
      if (waiter.list != nullptr) {
        waiter.list->Remove(waiter);
        Resume(waiter, std::make_exception_ptr(OperationCanceled()));
      } else {
        waiter.cancel_requested = true;
      }
    });
    std::lock_guard lock(mutex);
    if (waiter.cancel_requested) {
      Resume(waiter, std::make_exception_ptr(OperationCanceled()));
    } else {
      decide(waiter);
    }
  };
  // Asio runs the initiation only after this coroutine has suspended, so a resumption posted
  // from another thread at once is safe.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      initiate, asio::use_awaitable);
}

}  // namespace corvan::core::detail
