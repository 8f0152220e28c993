// Joinable tasks: Spawn starts a coroutine on an executor and returns a handle that captures its
// value or its failure; nothing escapes to terminate the process. A handle may be dropped without
// joining, and any number of copies may join.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/completion.h"
#include "corvan/core/time_source.h"

namespace corvan::core {

// What every task handle offers whatever its value type: waiting for the end without its outcome.
class TaskBase {
 public:
  TaskBase() = default;

  // False for a default-constructed handle.
  bool Valid() const noexcept { return core_ != nullptr; }
  bool IsDone() const { return core_->IsCompleted(); }

  // Waits until the task has ended, successfully or not; does not rethrow its failure. Throws
  // OperationCanceled when `token` is cancelled first (the task keeps running). Like every wait
  // of a handle, the awaitable shares the task's state and may outlive the handle.
  boost::asio::awaitable<void> WaitAsync(CancelToken token = {}) const;
  // Waits at most `bound` on `time`; true when the task has ended. The task keeps running when
  // the bound runs out.
  boost::asio::awaitable<bool> JoinForAsync(ITimeSource& time, std::chrono::nanoseconds bound,
                                            CancelToken token = {}) const;
  // Blocks the calling thread until the task has ended. Never call it on a pool thread.
  void BlockingWait() const { core_->BlockingWait(); }

 protected:
  explicit TaskBase(std::shared_ptr<detail::CompletionCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::CompletionCore> core_;
};

template <class T = void>
class Task : public TaskBase {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<Completion<T>> completion)
      : TaskBase(completion), completion_(std::move(completion)) {}

  // The task's value, or its failure rethrown. Throws OperationCanceled when `token` is cancelled
  // first (the task keeps running). The awaitable shares the task's state, so it may be awaited
  // after this handle is gone.
  boost::asio::awaitable<T> JoinAsync(CancelToken token = {}) const {
    return JoinCompletionAsync(completion_, std::move(token));
  }
  // The blocking form of JoinAsync, for threads outside the pool.
  T Get() const { return completion_->Get(); }

 private:
  static boost::asio::awaitable<T> JoinCompletionAsync(std::shared_ptr<Completion<T>> completion,
                                                       CancelToken token) {
    co_return co_await completion->WaitAsync(std::move(token));
  }

  std::shared_ptr<Completion<T>> completion_;
};

namespace detail {

// Counts one task of the process from Spawn until its frame is destroyed: at its end, or with its
// executor when it never got to run or to end.
class LiveTask {
 public:
  LiveTask() noexcept;
  LiveTask(LiveTask&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
  LiveTask& operator=(LiveTask&&) = delete;
  ~LiveTask();

 private:
  bool counted_ = true;
};

// `live` is held by the frame (a coroutine keeps its parameters), so it counts the frame's life.
template <class T>
boost::asio::awaitable<void> RunInto([[maybe_unused]] LiveTask live, boost::asio::awaitable<T> work,
                                     std::shared_ptr<Completion<T>> completion) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      completion->TrySetValue();
    } else {
      T value = co_await std::move(work);
      completion->TrySetValue(std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) completion->TrySetException(failure);
}

// Runs `wait(limit)` where `limit` is `token` bounded by `bound` on `time`: true when the wait
// ended, false when the bound ran out first. Throws OperationCanceled when `token` is cancelled.
boost::asio::awaitable<bool> WaitWithinAsync(
    ITimeSource& time, std::chrono::nanoseconds bound, CancelToken token,
    std::function<boost::asio::awaitable<void>(CancelToken)> wait);

}  // namespace detail

// Starts `work` on `executor` (asynchronously: it runs only once the executor gets to it).
template <class T>
Task<T> Spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  auto completion = std::make_shared<Completion<T>>();
  boost::asio::co_spawn(executor,
                        detail::RunInto<T>(detail::LiveTask(), std::move(work), completion),
                        [completion](std::exception_ptr failure) {
                          // Only a failure to start the frame can reach this point.
                          if (failure) completion->TrySetException(failure);
                        });
  return Task<T>(std::move(completion));
}

// How many tasks started with Spawn have not ended yet (their frames still exist).
std::size_t LiveTaskCount() noexcept;

// Blocks until every task started with Spawn in this process has ended and its frame is gone,
// also the tasks whose stop gave up waiting for them. For the main thread at the process's stop,
// before it stops the threads those tasks run on; never call it on a thread of an executor.
void WaitForAllTasks();

// The index of the first task to end, successfully or not; when several have ended already, the
// lowest index. The others keep running. Throws OperationCanceled when `token` is cancelled first.
boost::asio::awaitable<std::size_t> WhenAnyAsync(std::vector<TaskBase> tasks,
                                                 CancelToken token = {});

}  // namespace corvan::core
