// The async runtime of this codebase, in one include. How work is started, cancelled, bounded and
// joined here:
//
//   IoPool pool;                       // one io_context, max(2, cores) threads
//   pool.Run();
//   CancelSource stop;                 // owns the decision to stop
//   Task<int> task = Spawn(pool.GetExecutor(), WorkAsync(stop.Token()));
//   ...
//   stop.Cancel();                     // callbacks have run when this returns
//   int n = co_await task.JoinAsync(); // value, or the failure rethrown
//
// - Every long-running coroutine takes a CancelToken and ends with OperationCanceled when it is
//   cancelled; cancellation is the normal way to stop. Link sources (CancelSource{parent}) to
//   narrow a lifetime; CancelAfter(time, d, executor) bounds one.
// - Asio operations are awaited through CancellableAsync(token, op(asio::deferred)); a coroutine
//   with I/O runs on the strand of its I/O objects (IoPool::MakeStrand).
// - A group of children that stop and end together lives in a TaskScope: Spawn into it, StopAsync
//   (cancel all, join all within a bound), FirstFailure.
// - Time comes only from an ITimeSource: DelayAsync, PeriodicTimer, JoinForAsync. Tests use the
//   manual one and never sleep.
// - Never co_spawn with asio::detached: Spawn captures every failure in the handle, which may be
//   dropped without joining. Wait for "the first to end" with WhenAnyAsync, not with Asio's
//   awaitable operators (those wait for the first success and cancel the rest).
// - Completion, AsyncMutex and AsyncQueue resume their waiters by posting, never inline.
// - Translate boost::system errors at the boundary with asio_errors.h.
// - g++ 12: keep a lambda with captures out of the expression that co_awaits (name it first), and
//   never co_await inside a catch block (store the exception_ptr, leave the block, then await).
#pragma once

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"
#include "corvan/core/async_mutex.h"
#include "corvan/core/async_queue.h"
#include "corvan/core/cancellation.h"
#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "corvan/core/task_scope.h"
#include "corvan/core/time_source.h"
