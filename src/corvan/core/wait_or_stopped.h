// The one way a loop that a stop ends awaits its next wait: a cancellation of the loop's token is
// the normal end, not a failure, so it comes back as a value instead of an exception.
//
//   while (co_await WaitOrStopped(timer.WaitForNextTickAsync(token), token)) Sample();
#pragma once

#include <boost/asio/awaitable.hpp>

#include "corvan/core/cancellation.h"

namespace corvan::core {

// Awaits `wait`, which ends with OperationCanceled when `token` is cancelled: true when the wait
// ended, false when `token` stopped it. Every other failure propagates, an OperationCanceled that
// `token` did not cause included.
boost::asio::awaitable<bool> WaitOrStopped(boost::asio::awaitable<void> wait, CancelToken token);

}  // namespace corvan::core
