#include "tessal/measurement/data_plane_thread.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>

#include "corvan/core/errors.h"
#include "corvan/core/thread_tuning.h"
#include "tessal/measurement/cpu_relax.h"

namespace tessal::measurement {

namespace asio = boost::asio;

DataPlaneThread::DataPlaneThread(std::string name)
    : name_(std::move(name)), work_(context_.get_executor()) {
  // Not std::latch: where the platform has no futex (libstdc++ 12 under mingw-w64) its wait can
  // miss the count-down's wake-up, and the constructor would never return.
  std::mutex started_mutex;
  std::condition_variable started_signal;
  bool started = false;
  thread_ = std::thread([&, this] {
    thread_id_ = std::this_thread::get_id();
    {
      // Signalled under the lock, so the constructor, and these locals with it, cannot end
      // before the thread is done with them.
      std::lock_guard lock(started_mutex);
      started = true;
      started_signal.notify_one();
    }
    Main();
  });
  std::unique_lock lock(started_mutex);
  started_signal.wait(lock, [&] { return started; });
}

DataPlaneThread::~DataPlaneThread() { Stop(); }

void DataPlaneThread::Main() {
  corvan::core::NameCurrentThread(name_);
  // Timers of this thread fire as close to their time as the kernel can manage; the default slack
  // of 50 µs would be most of a paced send's error budget.
  corvan::core::SetCurrentThreadTimerSlack(std::chrono::nanoseconds(kTimerSlackNs));
  // One handler at a time, so that the timing loop's pass runs between handlers, never inside
  // one; its spin runs the ready handlers itself.
  while (context_.run_one() != 0) {
    if (wake_) ServiceDeadlines();
  }
}

DataPlaneThread::Scheduling DataPlaneThread::RequestRealtime() {
  Scheduling result;
  RunAndWait([&result] {
    const corvan::core::ThreadPriorityResult got =
        corvan::core::RequestRealtimePriority(kRealtimePriority);
    result.realtime = got.realtime;
    result.priority = got.priority;
    result.error = got.error;
  });
  return result;
}

asio::awaitable<void> DataPlaneThread::PaceAsync(corvan::core::ITimeSource& time,
                                                 IPacedSender& sender, corvan::core::MonoTime first,
                                                 corvan::core::CancelToken token) {
  if (!IsCurrent())
    throw corvan::core::InvalidOperation("paced senders run on the data-plane thread");
  if (pacing_time_ != nullptr && pacing_time_ != &time) {
    throw std::invalid_argument("the paced senders of a thread share one time source");
  }
  pacing_time_ = &time;
  const DeadlineQueue::Id id = next_paced_id_++;
  auto done = std::make_shared<corvan::core::Completion<void>>();
  paced_.emplace(id, PacedEntry{&sender, done});
  deadlines_.Add(id, first);
  senders_.fetch_add(1, std::memory_order_relaxed);
  wake_ = true;
  // Runs on the thread (the wait resumes here), after which the loop never names the sender.
  struct Leave {
    DataPlaneThread& plane;
    DeadlineQueue::Id id;
    ~Leave() {
      plane.deadlines_.Remove(id);
      plane.paced_.erase(id);
      if (plane.paced_.empty()) plane.pacing_time_ = nullptr;
      plane.senders_.fetch_sub(1, std::memory_order_relaxed);
    }
  } leave{*this, id};
  try {
    co_await done->WaitAsync(token);
  } catch (const corvan::core::OperationCanceled&) {
    if (!token.IsCancellationRequested()) throw;
  }
}

DataPlaneThread::PacingSummary DataPlaneThread::Pacing() const noexcept {
  PacingSummary summary;
  summary.senders = senders_.load(std::memory_order_relaxed);
  summary.sends = sends_.load(std::memory_order_acquire);
  summary.batches = batches_.load(std::memory_order_relaxed);
  summary.batched_sends = batched_sends_.load(std::memory_order_relaxed);
  summary.spun = std::chrono::nanoseconds(spun_ns_.load(std::memory_order_relaxed));
  summary.unspun_deadlines = unspun_deadlines_.load(std::memory_order_relaxed);
  return summary;
}

bool DataPlaneThread::GrantSpin(corvan::core::MonoTime now, std::chrono::nanoseconds wait) {
  if (spin_budget_.Available(now) >= wait) return true;
  unspun_deadlines_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void DataPlaneThread::ServiceDeadlines() {
  wake_ = false;
  corvan::core::ITimeSource* const time = pacing_time_;
  if (time == nullptr) return;
  // Only the real clock moves while the loop looks; on any other source it only sleeps.
  const bool real = dynamic_cast<corvan::core::SystemTimeSource*>(time) != nullptr;
  while (!deadlines_.Empty() && !context_.stopped()) {
    const corvan::core::MonoTime next = deadlines_.Earliest();
    corvan::core::MonoTime now = time->MonoNow();
    if (now < next) {
      if (!real) return ArmWake(next);
      const std::chrono::nanoseconds margin = SpinMargin();
      // Wake early only for a spin the budget can pay; else once, at the deadline itself.
      if (next - now > margin) {
        if (spin_budget_.Available(now) >= margin) return ArmWake(next - margin);
        unspun_deadlines_.fetch_add(1, std::memory_order_relaxed);
        return ArmWake(next);
      }
      if (!GrantSpin(now, next - now)) return ArmWake(next);
      // The spin, bounded by the time granted: the handlers that became ready meanwhile (a
      // reply's receive, above all) run in it, so a reply is not held up by another's deadline.
      const corvan::core::MonoTime start = now;
      while (now < next && !context_.stopped()) {
        context_.poll();
        CpuRelax();
        now = time->MonoNow();
      }
      spin_budget_.Spend(now - start);
      spun_ns_.fetch_add((now - start).count(), std::memory_order_relaxed);
      // A handler of the spin may have added or removed a sender: look again.
      continue;
    }
    deadlines_.TakeDue(now, due_);
    SendDue(due_);
    busy_until_ = time->MonoNow();
  }
  armed_for_ = corvan::core::MonoTime::max();
}

void DataPlaneThread::SendDue(const std::vector<DeadlineQueue::Id>& due) {
  prepared_.clear();
  datagrams_.clear();
  sockets_.clear();
  const auto fail = [this](DeadlineQueue::Id id) {
    const auto entry = paced_.find(id);
    if (entry != paced_.end()) entry->second.done->TrySetException(std::current_exception());
  };
  for (const DeadlineQueue::Id id : due) {
    const auto entry = paced_.find(id);
    if (entry == paced_.end()) continue;
    try {
      datagrams_.push_back(entry->second.sender->Prepare());
    } catch (...) {
      fail(id);
      continue;
    }
    prepared_.push_back(id);
    sockets_.push_back(datagrams_.back().socket);
  }
  const std::size_t n = datagrams_.size();
  errors_.assign(n, {});
  GroupBySocket(sockets_, order_, starts_);
  outgoing_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const PacedDatagram& d = datagrams_[order_[k]];
    outgoing_[k] = {d.target, d.bytes};
  }
  for (std::size_t g = 0; g < starts_.size(); ++g) {
    const std::size_t begin = starts_[g];
    const std::size_t end = g + 1 < starts_.size() ? starts_[g + 1] : n;
    // One call for the socket's share; a datagram the kernel refuses is left with its error and
    // the call goes on with the next.
    std::size_t k = begin;
    while (k < end) {
      boost::system::error_code error;
      const std::size_t sent =
          send_batch_.Send(sockets_[order_[k]], std::span(outgoing_).subspan(k, end - k), error);
      if (sent > 0) {
        if (sent > 1) {
          batches_.fetch_add(1, std::memory_order_relaxed);
          batched_sends_.fetch_add(static_cast<std::int64_t>(sent), std::memory_order_relaxed);
        }
        // Last and released: who sees the sends sees the batch counts with them.
        sends_.fetch_add(static_cast<std::int64_t>(sent), std::memory_order_release);
        k += sent;
      } else {
        errors_[order_[k]] = error;
        ++k;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const DeadlineQueue::Id id = prepared_[i];
    const auto entry = paced_.find(id);
    if (entry == paced_.end()) continue;
    try {
      deadlines_.Add(id, entry->second.sender->Sent(errors_[i]));
    } catch (...) {
      fail(id);
    }
  }
}

void DataPlaneThread::ArmWake(corvan::core::MonoTime at) {
  if (at == armed_for_) return;
  armed_for_ = at;
  corvan::core::ITimeSource* const time = pacing_time_;
  if (dynamic_cast<corvan::core::SystemTimeSource*>(time) == nullptr) {
    wake_alarm_ = time->StartAlarm(context_.get_executor(), at, [this] {
      armed_for_ = corvan::core::MonoTime::max();
      wake_ = true;
    });
    return;
  }
  wake_timer_.expires_at(at);
  wake_timer_.async_wait([this, at](const boost::system::error_code& error) {
    if (error) return;  // re-armed or stopped
    armed_for_ = corvan::core::MonoTime::max();
    const corvan::core::MonoTime now = std::chrono::steady_clock::now();
    // A wake-up that queued behind other work of the thread says nothing of the timer.
    if (at >= busy_until_) RecordLateness(now - at);
    wake_ = true;
  });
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
  const corvan::core::MonoTime start = time.MonoNow();
  if (start < deadline) {
    if (GrantSpin(start, deadline - start)) {
      while (std::chrono::steady_clock::now() < deadline) CpuRelax();
      const corvan::core::MonoTime end = time.MonoNow();
      spin_budget_.Spend(end - start);
      spun_ns_.fetch_add((end - start).count(), std::memory_order_relaxed);
    } else {
      co_await time.DelayUntilAsync(deadline, token);
    }
  }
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
