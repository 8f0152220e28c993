// Threads of their own for the links of a bulk transfer. Each thread runs one execution context,
// and a link opened on (or moved to) one of them stays there for its life: its reads and writes
// never hop between the control pool's threads, and a read that finds the socket empty or a
// write that fills it wakes no other thread. Control work (RPC, flushes, sampling) stays on the
// control pool.
//
// A transfer gets one thread per link, at most one per processor: a link then has a core to
// itself when the machine has one to give, and links never queue behind each other on a thread
// while cores idle. The threads live exactly as long as the transfer, so the bound is the
// transfer's own link count (and the session's cap on data-plane links).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/completion.h"

namespace tessal::measurement {

class LinkThreads {
 public:
  // The threads for `links` links: one per link, at most the processor count, at least 1.
  static std::size_t CountFor(std::size_t links) noexcept;

  // Starts `count` threads (at least 1), named `name` (at most 15 characters are kept).
  explicit LinkThreads(std::size_t count, const std::string& name = "bulk");
  LinkThreads(const LinkThreads&) = delete;
  LinkThreads& operator=(const LinkThreads&) = delete;
  // Lets the threads end once their work is done and joins them (blocking when StopAsync did
  // not run). Every socket made on them must be gone by then.
  ~LinkThreads();

  std::size_t Count() const noexcept { return workers_.size(); }
  // The executor of thread `index` modulo the count.
  boost::asio::any_io_executor Executor(std::size_t index) noexcept;

  // Lets the threads end once the work queued on them is done, and waits for that without
  // blocking the caller's thread. Called once every link on them has ended and been closed.
  boost::asio::awaitable<void> StopAsync();

 private:
  struct Worker {
    boost::asio::io_context context{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        context.get_executor()};
    corvan::core::Completion<void> ended;
    std::thread thread;
  };

  void Release() noexcept;

  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace tessal::measurement
