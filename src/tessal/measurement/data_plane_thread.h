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
// Paced sends (the echo dialers' requests) go through one timing loop per thread: a queue of
// every sender's next deadline, one sleep to shortly before the earliest of them, then a spin that
// keeps running the thread's ready handlers (io_context::poll), so receives are handled and
// stamped while it waits. The datagrams due together leave in deadline order in one pass, with one
// sendmmsg per socket. The thread lowers its timer slack and measures how late its own timed
// wake-ups are; that sizes how early it wakes before a deadline.
//
// The spin is bounded by time, per thread and not per sender: a bucket of spin time fills at
// kSpinShare of real time (5 % of a core) up to kSpinBurst, and a deadline the bucket cannot pay
// for is slept to instead (the thread blocks in the kernel: a real-time thread cannot starve the
// host). Over any stretch T the thread spins at most kSpinShare * T + kSpinBurst, at any number of
// senders.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <unordered_map>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/completion.h"
#include "corvan/core/datagram_io.h"
#include "corvan/core/socket_handle.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/pacing.h"

namespace tessal::measurement {

// The datagram a paced sender hands the timing loop at its deadline; the views must stay valid
// until the sender's Sent is called.
struct PacedDatagram {
  corvan::core::SocketHandle socket = corvan::core::kInvalidSocket;
  const boost::asio::ip::udp::endpoint* target = nullptr;
  std::span<const std::uint8_t> bytes;
};

// A sender paced by the thread's timing loop, one datagram per deadline; both calls run on the
// thread. A call that throws ends the sender's pacing with that failure (PaceAsync rethrows it).
class IPacedSender {
 public:
  virtual ~IPacedSender() = default;
  // The deadline has come: the datagram to send now (stamped now, when it carries a stamp).
  virtual PacedDatagram Prepare() = 0;
  // The outcome of its send (no error, or the failed send's); returns the next deadline.
  virtual corvan::core::MonoTime Sent(const boost::system::error_code& error) = 0;
};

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
  // The spin budget of the thread: the share of a core it may spin for deadlines, and how much of
  // it may be saved up for a burst.
  static constexpr double kSpinShare = 0.05;
  static constexpr std::chrono::nanoseconds kSpinBurst = std::chrono::milliseconds(2);
  // The real-time priority asked for: the lowest of SCHED_FIFO, above every ordinary thread.
  static constexpr int kRealtimePriority = 1;

  // What the timing loop did so far; readable from any thread.
  struct PacingSummary {
    // Senders being paced now.
    std::int64_t senders = 0;
    std::int64_t sends = 0;
    // Socket calls that sent more than one datagram, and the datagrams they sent.
    std::int64_t batches = 0;
    std::int64_t batched_sends = 0;
    // Time spun waiting for deadlines, and deadlines the budget could not pay a spin for.
    std::chrono::nanoseconds spun{0};
    std::int64_t unspun_deadlines = 0;
  };

  // How RequestRealtime ended: the policy the thread runs with now.
  struct Scheduling {
    bool realtime = false;
    int priority = 0;
    // Why real-time scheduling was refused (the system's code, as OsErrorName names it), else 0.
    int error = 0;
  };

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
  // (as the spin budget allows, else it sleeps to the deadline itself) with the processor's pause
  // instruction, and records how late the sleep woke. On any other
  // source (a manual one in tests) it only sleeps: such time does not move by itself. Throws
  // OperationCanceled when `token` is cancelled during the sleep.
  boost::asio::awaitable<void> SleepUntilAsync(corvan::core::ITimeSource& time,
                                               corvan::core::MonoTime deadline,
                                               corvan::core::CancelToken token = {});

  // Paces `sender` on the timing loop: its first datagram at `first`, each later one at the
  // deadline its Sent returns. Ends normally when `token` is cancelled; a failure of the sender
  // is rethrown. Must be awaited on this thread. All senders of one thread share one time source
  // (std::invalid_argument otherwise); on any source other than the system one the loop only
  // sleeps, so a manual source drives the sends by hand.
  boost::asio::awaitable<void> PaceAsync(corvan::core::ITimeSource& time, IPacedSender& sender,
                                         corvan::core::MonoTime first,
                                         corvan::core::CancelToken token = {});
  PacingSummary Pacing() const noexcept;

  // Asks for SCHED_FIFO at kRealtimePriority on the thread (or the lower priority RLIMIT_RTPRIO
  // allows; on Windows the time-critical thread priority). Refused, the thread keeps its
  // ordinary policy; the caller says so in its log.
  Scheduling RequestRealtime();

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

  struct PacedEntry {
    IPacedSender* sender;
    std::shared_ptr<corvan::core::Completion<void>> done;
  };

  void Main();
  // The timing loop's pass: spins to, and sends, what is due; arms the wake-up for the rest.
  void ServiceDeadlines();
  void SendDue(const std::vector<DeadlineQueue::Id>& due);
  void ArmWake(corvan::core::MonoTime at);
  // Whether a spin of `wait` may be paid for at `now`; false counts an unspun deadline.
  bool GrantSpin(corvan::core::MonoTime now, std::chrono::nanoseconds wait);

  std::string name_;
  // The senders of the timing loop; touched on the thread only. Declared before the context: a
  // PaceAsync still waiting when the context goes is destroyed with it, and leaves the queue then.
  corvan::core::ITimeSource* pacing_time_ = nullptr;
  DeadlineQueue deadlines_;
  std::unordered_map<DeadlineQueue::Id, PacedEntry> paced_;
  DeadlineQueue::Id next_paced_id_ = 1;
  std::atomic<std::int64_t> senders_{0};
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

  // The rest of the timing loop; touched on the thread only.
  SpinBudget spin_budget_{kSpinShare, kSpinBurst};
  bool wake_ = false;
  boost::asio::steady_timer wake_timer_{context_};
  std::unique_ptr<corvan::core::IAlarm> wake_alarm_;
  corvan::core::MonoTime armed_for_ = corvan::core::MonoTime::max();
  // Reused from pass to pass, so that a pass allocates nothing once they have grown.
  std::vector<DeadlineQueue::Id> due_;
  std::vector<DeadlineQueue::Id> prepared_;
  std::vector<PacedDatagram> datagrams_;
  std::vector<corvan::core::SocketHandle> sockets_;
  std::vector<boost::system::error_code> errors_;
  std::vector<std::size_t> order_;
  std::vector<std::size_t> starts_;
  std::vector<corvan::core::OutgoingDatagram> outgoing_;
  corvan::core::DatagramSendBatch send_batch_;

  std::atomic<std::int64_t> sends_{0};
  std::atomic<std::int64_t> batches_{0};
  std::atomic<std::int64_t> batched_sends_{0};
  std::atomic<std::int64_t> spun_ns_{0};
  std::atomic<std::int64_t> unspun_deadlines_{0};
};

}  // namespace tessal::measurement
