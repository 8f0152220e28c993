// The async runtime of this codebase, in one include. How work is started, cancelled, bounded and
// joined here:
//
//   IoPool pool;                            // one io_context, max(2, cores) threads
//   pool.Run();
//   CancelSource stop;                      // owns the decision to stop
//   Task<int> task = Spawn(pool.MakeStrand(), WorkAsync(stop.Token()));
//   ...
//   stop.Cancel();                          // the callbacks have run when this returns
//   int n = co_await task.JoinAsync();      // value, or the failure rethrown
//
//   TaskScope scope(pool.MakeStrand(), stop.Token());   // children that stop together
//   scope.Spawn(ReceiveLoopAsync(socket, scope.Token()));
//   bool ended = co_await scope.StopAsync(time, std::chrono::seconds(5));
//
// - Every long-running coroutine takes a CancelToken and ends with OperationCanceled when it is
//   cancelled; cancellation is the normal way to stop. Link sources (CancelSource{parent}) to
//   narrow a lifetime; CancelAfter(time, d, executor) bounds one. A loop that a stop ends awaits
//   its waits through WaitOrStopped (false on the stop) instead of catching the cancellation.
//   Only the first Cancel of a source runs its callbacks (and returns after them); a repeated or
//   concurrent Cancel returns at once, so Cancel may be called under a lock that a callback takes.
// - A group of children that stop and end together lives in a TaskScope: Spawn into it, StopAsync
//   (cancel all, join all within a bound), FirstFailure. One child's failure stops no other.
// - Asio operations are awaited through CancellableAsync(token, op(asio::deferred)). It is safe on
//   any executor; a coroutine with I/O still runs on the strand of its I/O objects
//   (IoPool::MakeStrand), which is what keeps two operations on one object apart. An operation
//   that ignores per-operation cancellation (the resolver) is abandoned on cancellation and ends
//   in the background.
// - Time comes only from an ITimeSource: DelayAsync, PeriodicTimer, JoinForAsync, CancelAfter.
//   Tests use the manual one and never sleep.
// - Never co_spawn with asio::detached: Spawn captures every failure in the handle, which may be
//   dropped without joining. Joins and waits (JoinAsync, WaitAsync, JoinForAsync) share the task's
//   state, so an awaitable taken from a temporary handle stays valid. Wait for "the first to end"
//   with WhenAnyAsync, not with Asio's awaitable operators (those wait for the first success and
//   cancel the rest).
// - Completion, AsyncMutex and AsyncQueue resume their waiters by posting, never inline. A lock
//   guard shares the mutex's state; a completion or queue must outlive the waits on it.
// - Lifetimes: a bounded stop (JoinForAsync, a block's 5 s, a connection's 10 s) that gives up
//   leaves its task running, and that task keeps using what it refers to: its executor's threads,
//   the data-plane thread, objects held by plain reference. Nothing is ever abandoned past the
//   process, though: at its stop the process first waits for every task started with Spawn to
//   end (WaitForAllTasks, on the main thread), and only then destroys the supervisor with the
//   data-plane thread and stops the control pool. A task is held by what it uses through shared
//   pointers; the threads and the long-lived objects under them only need to outlive all tasks.
// - A call that blocks its thread (a file write with its syncs to disk) never runs on the pool:
//   hand it to a BlockingThread and await BlockingThread::RunAsync.
// - Translate boost::system errors at the boundary with asio_errors.h.
// - g++ 12: keep a lambda with captures out of the expression that co_awaits (name it first), and
//   never co_await inside a catch block (store the exception_ptr, leave the block, then await).
#pragma once

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"
#include "corvan/core/async_mutex.h"
#include "corvan/core/async_queue.h"
#include "corvan/core/blocking_thread.h"
#include "corvan/core/cancellation.h"
#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "corvan/core/task_scope.h"
#include "corvan/core/time_source.h"
#include "corvan/core/wait_or_stopped.h"
