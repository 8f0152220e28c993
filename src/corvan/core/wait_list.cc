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

namespace {

// The posted resumption. Spelled out with a deleted copy: the type-erased handler's converting
// constructor also takes lvalues of its own type, so a lambda holding it looks copyable, and a
// copy would wrap the handler in itself without end.
struct PostedResume {
  asio::any_completion_handler<void(std::exception_ptr)> handler;
  std::exception_ptr error;

  PostedResume(asio::any_completion_handler<void(std::exception_ptr)> h, std::exception_ptr e)
      : handler(std::move(h)), error(std::move(e)) {}
  PostedResume(PostedResume&&) = default;
  PostedResume(const PostedResume&) = delete;
  void operator()() { std::move(handler)(std::move(error)); }
};

}  // namespace

void Resume(Waiter& waiter, std::exception_ptr error) {
  waiter.list = nullptr;
  auto executor = waiter.executor;
  PostedResume resume(std::move(waiter.handler), std::move(error));
  asio::post(executor, std::move(resume));
}

asio::awaitable<void> ParkAsync(const std::shared_ptr<std::mutex>& mutex, Waiter& waiter,
                                const CancelToken& token,
                                const std::function<void(Waiter&)>& decide) {
  waiter.executor = co_await asio::this_coro::executor;
  auto initiate = [&mutex, &waiter, &token, &decide](auto handler) {
    // Swapped in, not assigned: this Asio version's move assignment of the type-erased handler
    // copies from an lvalue and recurses without end.
    asio::any_completion_handler<void(std::exception_ptr)> erased(std::move(handler));
    waiter.handler.swap(erased);
    waiter.registration = token.Register([mutex, &waiter] {
      std::lock_guard lock(*mutex);
      if (waiter.list != nullptr) {
        waiter.list->Remove(waiter);
        Resume(waiter, std::make_exception_ptr(OperationCanceled()));
      } else {
        waiter.cancel_requested = true;
      }
    });
    std::lock_guard lock(*mutex);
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
