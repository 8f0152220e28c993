// Helpers shared by the runtime tests: run a coroutine on a pool and block for its result.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"

namespace corvan::core {

template <class T>
T RunOn(IoPool& pool, boost::asio::awaitable<T> work) {
  return Spawn(pool.GetExecutor(), std::move(work)).Get();
}

}  // namespace corvan::core
