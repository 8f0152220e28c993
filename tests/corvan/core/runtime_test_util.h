// Helpers shared by the runtime tests: run a coroutine on a pool and block for its result; a
// fixture with a running pool and a manual time source.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "support/manual_time_source.h"

namespace corvan::core {

template <class T>
T RunOn(IoPool& pool, boost::asio::awaitable<T> work) {
  return Spawn(pool.GetExecutor(), std::move(work)).Get();
}

class PoolAndManualTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }
  testing::ManualTimeSource time_;  // outlives the pool, whose frames hold its alarms
  IoPool pool_{4};
};

}  // namespace corvan::core
