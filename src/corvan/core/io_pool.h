// The process's thread pool: one io_context run by a few threads. Everything asynchronous runs on
// it; objects with I/O belong to one strand made from it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace corvan::core {

class IoPool {
 public:
  // max(2, the number of hardware threads).
  static std::size_t DefaultThreadCount() noexcept;

  explicit IoPool(std::size_t threads = DefaultThreadCount());
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  // Stops and joins.
  ~IoPool();

  boost::asio::io_context& Context() noexcept { return context_; }
  boost::asio::any_io_executor GetExecutor() noexcept { return context_.get_executor(); }
  // A new strand: handlers posted to it never run concurrently with each other.
  boost::asio::any_io_executor MakeStrand();

  // Starts the threads; they run until Stop, also while there is no work. Called once.
  void Run();
  // Stops the context: running handlers finish, queued ones do not start.
  void Stop() noexcept;
  // Waits for the threads to leave. Never call it on a pool thread.
  void Join() noexcept;

 private:
  std::size_t thread_count_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace corvan::core
