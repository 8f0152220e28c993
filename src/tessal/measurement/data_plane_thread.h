// The data-plane thread: one dedicated, named thread that runs one io_context for every UDP
// receive loop and every timing-critical send, so that receive times and send instants are never
// held up by encoding, TLS or RPC work on the control pool. Objects with I/O on it (sockets,
// timers) are created, used and destroyed on it; other threads post to it.
//
// Lifetime: the thread must outlive every task that posts to it or holds one of its objects (the
// UDP multiplexers, their blocks, the agent connections), which keep a plain reference to it. The
// owner therefore stops it only after all those tasks have ended: the probe joins every task of
// the process (corvan::core::WaitForAllTasks), also those that a bounded stop gave up on, before
// it destroys the thread; a test stops its blocks and connections before its thread goes.
//
// It lowers its timer slack and measures how late its own timed wake-ups are; SleepUntilAsync uses
// that measure to wake shortly before an absolute deadline and spin the last stretch, which makes
// a paced send precise to well under a microsecond without spinning between deadlines.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "corvan/core/cancellation.h"
#include "corvan/core/time_source.h"

namespace tessal::measurement {

class DataPlaneThread {
 public:
  // What the thread measured of its timed wake-ups so far (over the most recent ones).
  struct LatenessSummary {
    std::size_t samples = 0;
    std::chrono::nanoseconds median{0};
    std::chrono::nanoseconds p99{0};
    // How long before a deadline SleepUntilAsync wakes now.
    std::chrono::nanoseconds spin_margin{0};
  };

  // Wake-ups are planned this far ahead of a deadline until enough lateness has been measured.
  static constexpr std::chrono::nanoseconds kInitialSpinMargin = std::chrono::microseconds(200);
  static constexpr std::chrono::nanoseconds kMinSpinMargin = std::chrono::microseconds(30);
  // A loaded machine wakes late by milliseconds; spinning that long would burn a core for little
  // (at 200 sends a second this bounds the spin to 4 % of a core).
  static constexpr std::chrono::nanoseconds kMaxSpinMargin = std::chrono::microseconds(200);
  // The slack the thread asks of the kernel for its timers.
  static constexpr unsigned long kTimerSlackNs = 1000;

  // Starts the thread, named `name` (at most 15 characters are kept).
  explicit DataPlaneThread(std::string name = "dataplane");
  DataPlaneThread(const DataPlaneThread&) = delete;
  DataPlaneThread& operator=(const DataPlaneThread&) = delete;
  // Stops the context and joins the thread.
  ~DataPlaneThread();

  boost::asio::any_io_executor GetExecutor() noexcept { return context_.get_executor(); }
  boost::asio::io_context& Context() noexcept { return context_; }
  // True on the data-plane thread itself.
  bool IsCurrent() const noexcept { return std::this_thread::get_id() == thread_id_; }

  // Runs `work` on the thread and waits for it: at once when called on the thread, on the
  // caller's thread once the thread has stopped (a call during Stop waits for the join first),
  // else posted. A failure of `work` is rethrown to the caller. Work still queued when Stop comes
  // is never run: the call then fails with corvan::core::ObjectDisposed ("the data-plane thread
  // stopped before the work ran") instead of waiting. Never call it from the control pool for
  // long work; it is meant for socket set-up and tear-down.
  void RunAndWait(const std::function<void()>& work);

  // RunAndWait calls whose work is posted and has not started yet (for tests).
  std::size_t QueuedCalls();

  // Stops the context (running handlers finish, queued ones are dropped), joins, and fails every
  // RunAndWait whose work was dropped. Idempotent; never call it on the thread itself.
  void Stop() noexcept;

  // Waits on `time` until the monotonic instant `deadline`; must be awaited on this thread. On
  // the system time source it sleeps to the spin margin before the deadline, then spins the rest
  // with the processor's pause instruction, and records how late the sleep woke. On any other
  // source (a manual one in tests) it only sleeps: such time does not move by itself. Throws
  // OperationCanceled when `token` is cancelled during the sleep.
  boost::asio::awaitable<void> SleepUntilAsync(corvan::core::ITimeSource& time,
                                               corvan::core::MonoTime deadline,
                                               corvan::core::CancelToken token = {});

  // Records how late a timed wake-up came; SleepUntilAsync calls it for every sleep.
  void RecordLateness(std::chrono::nanoseconds lateness) noexcept;
  LatenessSummary Lateness() const;
  std::chrono::nanoseconds SpinMargin() const noexcept {
    return std::chrono::nanoseconds(spin_margin_ns_.load(std::memory_order_relaxed));
  }

  // The spin margin for a set of measured lateness samples: a high quantile of them and a little
  // headroom, kept within [kMinSpinMargin, kMaxSpinMargin]; kInitialSpinMargin for few samples.
  static std::chrono::nanoseconds MarginFor(std::span<const std::int64_t> lateness_ns);

 private:
  static constexpr std::size_t kWindow = 256;

  void Main();

  std::string name_;
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::once_flag stopped_;
  std::atomic<bool> joined_{false};

  // The RunAndWait calls whose work is posted and has not started; Stop fails those left.
  struct PendingCall;
  std::mutex calls_mutex_;
  std::condition_variable joined_signal_;
  bool stopping_ = false;  // under calls_mutex_; no call is posted any more
  std::list<std::shared_ptr<PendingCall>> calls_;

  mutable std::mutex lateness_mutex_;
  std::array<std::int64_t, kWindow> lateness_ns_{};
  std::size_t lateness_count_ = 0;  // samples ever recorded
  std::atomic<std::int64_t> spin_margin_ns_{kInitialSpinMargin.count()};
  // When the thread last ended work of SleepUntilAsync's callers; touched on the thread only.
  corvan::core::MonoTime busy_until_{};
};

}  // namespace tessal::measurement
