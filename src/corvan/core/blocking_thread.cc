#include "corvan/core/blocking_thread.h"

#include <exception>
#include <memory>
#include <utility>

#include "corvan/core/completion.h"
#include "corvan/core/thread_tuning.h"

namespace corvan::core {

BlockingThread::BlockingThread(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { Main(); });
}

BlockingThread::~BlockingThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BlockingThread::Main() {
  NameCurrentThread(name_);
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

boost::asio::awaitable<void> BlockingThread::RunAsync(std::function<void()> work) {
  auto done = std::make_shared<Completion<void>>();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back([done, work = std::move(work)] {
      try {
        work();
        done->TrySetValue();
      } catch (...) {
        done->TrySetException(std::current_exception());
      }
    });
  }
  wake_.notify_one();
  co_await done->WaitAsync();
}

}  // namespace corvan::core
