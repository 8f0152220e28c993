// The agent's side of the "connect" kind: the probe's connections are accepted and closed by the
// acceptor, so the listener has nothing to do but wait for its stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"

namespace tessal::measurement {

class IdleListener final : public BlockBase {
 public:
  IdleListener(BlockEnv env, BlockSpec spec) : BlockBase(std::move(env), std::move(spec)) {}
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override {
    return WaitUntilCancelledAsync(std::move(token));
  }
};

}  // namespace tessal::measurement
