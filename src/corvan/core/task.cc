/*
 * Implements the waits on spawned tasks: for one task, within a time bound, or for the first of
 * several. They go through the completion core a task shares with its handles, and a bound is a
 * linked CancelSource that cancels itself after a delay. Separately, LiveTask objects keep a
 * process-wide count, which WaitForAllTasks blocks on until it reaches zero.
 */
#include "corvan/core/task.h"

#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "corvan/core/errors.h"

namespace corvan::core {

namespace asio = boost::asio;

namespace {

struct LiveTasks {
  std::mutex mutex;
  std::condition_variable none_left;
  std::size_t count = 0;
};

LiveTasks& Live() {
  static LiveTasks* live = new LiveTasks();  // never destroyed: frames may go at static exit
  return *live;
}

}  // namespace

namespace detail {

LiveTask::LiveTask() noexcept {
  LiveTasks& live = Live();
  std::lock_guard lock(live.mutex);
  ++live.count;
}

LiveTask::~LiveTask() {
  if (!counted_) return;
  LiveTasks& live = Live();
  std::lock_guard lock(live.mutex);
  if (--live.count == 0) live.none_left.notify_all();
}

asio::awaitable<bool> WaitWithinAsync(ITimeSource& time, std::chrono::nanoseconds bound,
                                      CancelToken token,
                                      std::function<asio::awaitable<void>(CancelToken)> wait) {
  token.ThrowIfCancellationRequested();
  const auto executor = co_await asio::this_coro::executor;
  CancelSource limit(token);
  limit.CancelAfter(time, bound, executor);
  bool timed_out = false;
  try {
    co_await wait(limit.Token());
  } catch (const OperationCanceled&) {
    timed_out = true;
  }
  // Either the caller's token or the bound can have ended the wait. A cancelled caller gets the
  // exception here; otherwise the bound is taken to have run out and the result is false.
  if (timed_out) token.ThrowIfCancellationRequested();
  co_return !timed_out;
}

}  // namespace detail

namespace {

// Free coroutines that hold the task's state in their own frames: a wait started from a handle
// must not depend on the handle staying alive.
asio::awaitable<void> WaitCoreAsync(std::shared_ptr<detail::CompletionCore> core,
                                    CancelToken token) {
  co_await core->WaitDoneAsync(std::move(token));
}

asio::awaitable<bool> JoinCoreForAsync(std::shared_ptr<detail::CompletionCore> core,
                                       ITimeSource& time, std::chrono::nanoseconds bound,
                                       CancelToken token) {
  const std::function<asio::awaitable<void>(CancelToken)> wait = [core](CancelToken limit) {
    return core->WaitDoneAsync(std::move(limit));
  };
  if (co_await detail::WaitWithinAsync(time, bound, std::move(token), wait)) co_return true;
  // The task may complete just as the bound runs out, so the core is asked once more before
  // reporting false.
  co_return core->IsCompleted();
}

}  // namespace

// Not a coroutine itself: core_ is copied during this call, while a coroutine member would read it
// through this only once awaited.
asio::awaitable<void> TaskBase::WaitAsync(CancelToken token) const {
  return WaitCoreAsync(core_, std::move(token));
}

asio::awaitable<bool> TaskBase::JoinForAsync(ITimeSource& time, std::chrono::nanoseconds bound,
                                             CancelToken token) const {
  return JoinCoreForAsync(core_, time, bound, std::move(token));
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
  // A task that has already ended answers at once, lowest index first, without starting watchers.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].IsDone()) co_return i;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto first = std::make_shared<Completion<std::size_t>>();
  CancelSource watchers;
  // Declared after watchers, so it is destroyed first and cancels a source that still exists, also
  // when the wait below throws.
  StopOnExit stop{watchers};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Spawn(executor, WatchAsync(tasks[i], i, first, watchers.Token()));
  }
  // Resumes normally only after a watcher saw its task end, so the scan below needs no bounds
  // check. With tasks 1 and 2 done it stops at 1, even if watcher 2 set the value.
  co_await first->WaitAsync(token);
  // Tasks that ended in the same moment count in their order, not in the watchers' order.
  std::size_t index = 0;
  while (!tasks[index].IsDone()) ++index;
  co_return index;
}

std::size_t LiveTaskCount() noexcept {
  LiveTasks& live = Live();
  std::lock_guard lock(live.mutex);
  return live.count;
}

// Blocks the calling thread, which must not be one the remaining tasks need in order to finish.
// Returns at once when the count is already zero.
void WaitForAllTasks() {
  LiveTasks& live = Live();
  std::unique_lock lock(live.mutex);
  live.none_left.wait(lock, [&] { return live.count == 0; });
}

}  // namespace corvan::core
