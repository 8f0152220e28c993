/*
 * Turns a wait's OperationCanceled into false by asking the token, once the exception is caught,
 * whether it was cancelled.
 */
#include "corvan/core/wait_or_stopped.h"

#include <utility>

#include "corvan/core/errors.h"

namespace corvan::core {

boost::asio::awaitable<bool> WaitOrStopped(boost::asio::awaitable<void> wait, CancelToken token) {
  try {
    co_await std::move(wait);
  } catch (const OperationCanceled&) {
    if (!token.IsCancellationRequested()) throw;
    co_return false;
  }
  co_return true;
}

}  // namespace corvan::core
