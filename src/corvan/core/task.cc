#include "corvan/core/task.h"

#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "corvan/core/errors.h"

namespace corvan::core {

namespace asio = boost::asio;

asio::awaitable<void> TaskBase::WaitAsync(CancelToken token) const {
  co_await core_->WaitDoneAsync(std::move(token));
}

asio::awaitable<bool> TaskBase::JoinForAsync(ITimeSource& time, std::chrono::nanoseconds bound,
                                             CancelToken token) const {
  token.ThrowIfCancellationRequested();
  const auto executor = co_await asio::this_coro::executor;
  CancelSource limit(token);
  limit.CancelAfter(time, bound, executor);
  bool timed_out = false;
  try {
    co_await core_->WaitDoneAsync(limit.Token());
  } catch (const OperationCanceled&) {
    timed_out = true;
  }
  if (timed_out) {
    token.ThrowIfCancellationRequested();
    co_return core_->IsCompleted();
  }
  co_return true;
}

namespace {

asio::awaitable<void> WatchAsync(TaskBase task, std::size_t index,
                                 std::shared_ptr<Completion<std::size_t>> first, CancelToken stop) {
  co_await task.WaitAsync(stop);
  first->TrySetValue(index);
}

// Cancels the watchers on every way out of WhenAnyAsync.
struct StopOnExit {
  CancelSource& source;
  ~StopOnExit() { source.Cancel(); }
};

}  // namespace

asio::awaitable<std::size_t> WhenAnyAsync(std::vector<TaskBase> tasks, CancelToken token) {
  if (tasks.empty()) throw std::invalid_argument("WhenAnyAsync needs at least one task");
  token.ThrowIfCancellationRequested();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].IsDone()) co_return i;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto first = std::make_shared<Completion<std::size_t>>();
  CancelSource watchers;
  StopOnExit stop{watchers};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Spawn(executor, WatchAsync(tasks[i], i, first, watchers.Token()));
  }
  co_await first->WaitAsync(token);
  // Tasks that ended in the same moment count in their order, not in the watchers' order.
  std::size_t index = 0;
  while (!tasks[index].IsDone()) ++index;
  co_return index;
}

}  // namespace corvan::core
