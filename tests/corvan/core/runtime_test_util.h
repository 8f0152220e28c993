// Helpers shared by the runtime tests: run a coroutine on a pool and block for its result; a
// fixture with a running pool and a manual time source.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <thread>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "support/manual_time_source.h"

namespace corvan::core {

template <class T>
T RunOn(IoPool& pool, boost::asio::awaitable<T> work) {
  return Spawn(pool.GetExecutor(), std::move(work)).Get();
}

// Runs `start(i)` for i in [0, sources.size()) on this thread while `threads` other threads cancel
// sources[i] as soon as start(i) has returned, so the cancellations meet the started work in every
// stage of its start.
template <class Start>
void StartWhileCancelling(std::vector<CancelSource>& sources, std::size_t threads, Start start) {
  std::atomic<std::size_t> started{0};
  std::vector<std::thread> cancellers;
  for (std::size_t t = 0; t < threads; ++t) {
    cancellers.emplace_back([&, t] {
      for (std::size_t i = t; i < sources.size(); i += threads) {
        while (started.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        sources[i].Cancel();
      }
    });
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    start(i);
    started.store(i + 1, std::memory_order_release);
  }
  for (auto& thread : cancellers) thread.join();
}

class PoolAndManualTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }
  testing::ManualTimeSource time_;  // outlives the pool, whose frames hold its alarms
  IoPool pool_{4};
};

}  // namespace corvan::core
