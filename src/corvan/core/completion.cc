/*
 * Wakes the coroutines and blocked threads that wait for a one-shot completion. Setting the done
 * flag and emptying the waiter list happen in one locked step, so a wait that arrives later finds
 * the flag set and must not queue itself.
 */
#include "corvan/core/completion.h"

#include "corvan/core/errors.h"

namespace corvan::core {
namespace detail {

CompletionCore::~CompletionCore() {
  std::lock_guard lock(*mutex_);
  while (Waiter* waiter = waiters_.PopFront()) {
    Resume(*waiter, std::make_exception_ptr(ObjectDisposed("the completion was destroyed")));
  }
}

bool CompletionCore::IsCompleted() const {
  std::lock_guard lock(*mutex_);
  return done_;
}

boost::asio::awaitable<void> CompletionCore::WaitDoneAsync(CancelToken token) {
  token.ThrowIfCancellationRequested();
  Waiter waiter;
  const std::function<void(Waiter&)> decide = [this](Waiter& w) {
    if (done_) {
      Resume(w, nullptr);
    } else {
      waiters_.PushBack(w);
    }
  };
  co_await ParkAsync(mutex_, waiter, token, decide);
}

void CompletionCore::BlockingWait() const {
  std::unique_lock lock(*mutex_);
  done_changed_.wait(lock, [this] { return done_; });
}

// The caller holds the mutex and has already set done_, which BlockingWait's predicate reads on
// waking.
void CompletionCore::WakeAllLocked() {
  while (Waiter* waiter = waiters_.PopFront()) Resume(*waiter, nullptr);
  done_changed_.notify_all();
}

}  // namespace detail

std::exception_ptr MakeCanceledError() { return std::make_exception_ptr(OperationCanceled()); }

}  // namespace corvan::core
