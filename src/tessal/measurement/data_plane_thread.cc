#include "tessal/measurement/data_plane_thread.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <latch>

#include "corvan/core/errors.h"
#include "tessal/measurement/cpu_relax.h"

namespace tessal::measurement {

namespace asio = boost::asio;

DataPlaneThread::DataPlaneThread(std::string name)
    : name_(std::move(name)), work_(context_.get_executor()) {
  std::latch started(1);
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.count_down();
    Main();
  });
  started.wait();
}

DataPlaneThread::~DataPlaneThread() { Stop(); }

void DataPlaneThread::Main() {
  const std::string short_name = name_.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
  // Timers of this thread fire as close to their time as the kernel can manage; the default slack
  // of 50 µs would be most of a paced send's error budget.
  ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  context_.run();
}

struct DataPlaneThread::PendingCall {
  const std::function<void()>* work = nullptr;
  std::promise<void> done;
};

void DataPlaneThread::Stop() noexcept {
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lock(calls_mutex_);
      stopping_ = true;
    }
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
    std::list<std::shared_ptr<PendingCall>> dropped;
    {
      std::lock_guard lock(calls_mutex_);
      joined_.store(true);
      dropped.swap(calls_);
    }
    joined_signal_.notify_all();
    for (const auto& call : dropped) {
      call->done.set_exception(std::make_exception_ptr(
          corvan::core::ObjectDisposed("the data-plane thread stopped before the work ran")));
    }
  });
}

std::size_t DataPlaneThread::QueuedCalls() {
  std::lock_guard lock(calls_mutex_);
  return calls_.size();
}

void DataPlaneThread::RunAndWait(const std::function<void()>& work) {
  if (IsCurrent()) {
    work();
    return;
  }
  auto call = std::make_shared<PendingCall>();
  call->work = &work;
  std::future<void> result = call->done.get_future();
  {
    std::unique_lock lock(calls_mutex_);
    if (stopping_) {
      // Once the thread is gone nothing else touches its objects: tear-down runs where it is
      // asked.
      joined_signal_.wait(lock, [this] { return joined_.load(); });
      lock.unlock();
      work();
      return;
    }
    calls_.push_back(call);
    asio::post(context_, [this, call] {
      {
        std::lock_guard taken(calls_mutex_);
        calls_.remove(call);
      }
      try {
        (*call->work)();
        call->done.set_value();
      } catch (...) {
        call->done.set_exception(std::current_exception());
      }
    });
  }
  // Only the future is touched from here on: Stop may fail the call and the thread go.
  result.get();
}

asio::awaitable<void> DataPlaneThread::SleepUntilAsync(corvan::core::ITimeSource& time,
                                                       corvan::core::MonoTime deadline,
                                                       corvan::core::CancelToken token) {
  // Only the real clock moves while nobody looks; spinning on any other source would never end.
  if (dynamic_cast<corvan::core::SystemTimeSource*>(&time) == nullptr) {
    co_await time.DelayUntilAsync(deadline, token);
    co_return;
  }
  // The work of the caller ends here: the thread was busy until now.
  busy_until_ = std::max(busy_until_, time.MonoNow());
  const corvan::core::MonoTime wake = deadline - SpinMargin();
  if (time.MonoNow() < wake) {
    co_await time.DelayUntilAsync(wake, token);
    // A wake-up that had to queue behind other work of the thread (another deadline's spin, a
    // send) says nothing of the timer; counting it would grow the margin, and with it the spins
    // that delay the next wake-ups.
    if (wake >= busy_until_) RecordLateness(time.MonoNow() - wake);
  }
  while (std::chrono::steady_clock::now() < deadline) CpuRelax();
  busy_until_ = time.MonoNow();
}

void DataPlaneThread::RecordLateness(std::chrono::nanoseconds lateness) noexcept {
  std::lock_guard lock(lateness_mutex_);
  lateness_ns_[lateness_count_ % kWindow] = std::max<std::int64_t>(0, lateness.count());
  ++lateness_count_;
  // Re-sized every few samples: a quantile over the window moves slowly anyway.
  if (lateness_count_ % 16 == 0) {
    const std::size_t n = std::min(lateness_count_, kWindow);
    spin_margin_ns_.store(MarginFor(std::span(lateness_ns_.data(), n)).count(),
                          std::memory_order_relaxed);
  }
}

std::chrono::nanoseconds DataPlaneThread::MarginFor(std::span<const std::int64_t> lateness_ns) {
  if (lateness_ns.size() < 16) return kInitialSpinMargin;
  std::array<std::int64_t, kWindow> sorted{};
  const std::size_t n = std::min(lateness_ns.size(), kWindow);
  std::copy_n(lateness_ns.begin(), n, sorted.begin());
  // The 90th percentile: most wake-ups then land before the deadline, and the rare late one costs
  // a few tens of microseconds of pacing instead of a spin sized for the worst case.
  const std::size_t at = n * 9 / 10;
  std::nth_element(sorted.begin(), sorted.begin() + at, sorted.begin() + n);
  const auto margin = std::chrono::nanoseconds(sorted[at]) + std::chrono::microseconds(20);
  return std::clamp<std::chrono::nanoseconds>(margin, kMinSpinMargin, kMaxSpinMargin);
}

DataPlaneThread::LatenessSummary DataPlaneThread::Lateness() const {
  std::array<std::int64_t, kWindow> sorted{};
  std::size_t n = 0;
  {
    std::lock_guard lock(lateness_mutex_);
    n = std::min(lateness_count_, kWindow);
    std::copy_n(lateness_ns_.begin(), n, sorted.begin());
  }
  LatenessSummary summary;
  summary.samples = n;
  summary.spin_margin = SpinMargin();
  if (n == 0) return summary;
  std::sort(sorted.begin(), sorted.begin() + n);
  summary.median = std::chrono::nanoseconds(sorted[n / 2]);
  summary.p99 = std::chrono::nanoseconds(sorted[std::min(n - 1, n * 99 / 100)]);
  return summary;
}

}  // namespace tessal::measurement
