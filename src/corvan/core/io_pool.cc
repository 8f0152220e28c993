/*
 * Runs one io_context on a fixed number of threads, with a work guard that keeps them in run()
 * while idle. Shutdown is Stop, then Join.
 */
#include "corvan/core/io_pool.h"

#include <algorithm>
#include <boost/asio/strand.hpp>

#include "corvan/core/errors.h"

namespace corvan::core {

std::size_t IoPool::DefaultThreadCount() noexcept {
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

IoPool::IoPool(std::size_t threads)
    : thread_count_(std::max<std::size_t>(1, threads)), context_(static_cast<int>(thread_count_)) {}

IoPool::~IoPool() {
  Stop();
  Join();
}

boost::asio::any_io_executor IoPool::MakeStrand() { return boost::asio::make_strand(context_); }

void IoPool::Run() {
  if (!threads_.empty()) throw InvalidOperation("the pool is already running");
  // The guard must exist before the threads start, or run() could return at once for lack of work.
  work_.emplace(context_.get_executor());
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

void IoPool::Stop() noexcept {
  work_.reset();
  context_.stop();
}

void IoPool::Join() noexcept {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace corvan::core
