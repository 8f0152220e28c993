/*
 * Runs a fixed set of threads, each driving an io_context of its own that callers reach by index.
 * A work guard keeps an idle context running; once Release drops the guards, each thread drains
 * its context and completes `ended`. StopAsync awaits those completions before it joins.
 */
#include "tessal/measurement/link_threads.h"

#include <algorithm>

#include "corvan/core/thread_tuning.h"

namespace tessal::measurement {

namespace asio = boost::asio;

std::size_t LinkThreads::CountFor(std::size_t links) noexcept {
  // hardware_concurrency may report 0, hence the floor of 1. Eight links on four processors get 4
  // threads.
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(links, 1, processors);
}

LinkThreads::LinkThreads(std::size_t count, const std::string& name) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) {
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    worker->thread = std::thread([raw, name] {
      corvan::core::NameCurrentThread(name);
      for (;;) {
        try {
          // An exception leaves run() early, so it is called again for the remaining handlers; a
          // normal return ends the thread.
          raw->context.run();
          break;
        } catch (...) {
          // A handler's failure ends that handler alone; its task has recorded it.
        }
      }
      raw->ended.TrySetValue();
    });
    workers_.push_back(std::move(worker));
  }
}

LinkThreads::~LinkThreads() {
  Release();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

asio::any_io_executor LinkThreads::Executor(std::size_t index) noexcept {
  return workers_[index % workers_.size()]->context.get_executor();
}

void LinkThreads::Release() noexcept {
  for (auto& worker : workers_) worker->work.reset();
}

asio::awaitable<void> LinkThreads::StopAsync() {
  Release();
  for (auto& worker : workers_) co_await worker->ended.WaitDoneAsync();
  // Each thread has left its context's run by now; joining only collects it.
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

}  // namespace tessal::measurement
