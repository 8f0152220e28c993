// One thread for calls that block their thread (file writes that sync to disk): the work handed
// to RunAsync runs there, one call at a time in the order given, while the awaiting coroutine's
// own thread (a pool thread) goes on with other work. The agent directory saves agents.json on
// one, so that a slow disk never holds the control pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace corvan::core {

class BlockingThread {
 public:
  // Starts the thread, named `name` (at most 15 characters are kept).
  explicit BlockingThread(std::string name);
  BlockingThread(const BlockingThread&) = delete;
  BlockingThread& operator=(const BlockingThread&) = delete;
  // Runs the work still queued, then joins. Every RunAsync must have ended before: their
  // coroutines wait on the thread.
  ~BlockingThread();

  // Runs `work` on the thread and resumes the caller (by posting, on its own executor) once it
  // has returned; a failure of `work` is rethrown to the caller.
  boost::asio::awaitable<void> RunAsync(std::function<void()> work);

 private:
  void Main();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::string name_;
  std::thread thread_;
};

}  // namespace corvan::core
