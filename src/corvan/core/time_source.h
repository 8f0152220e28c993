// The one time source: UTC now, monotonic now, cancellable delays and periodic timers. Code takes
// an ITimeSource& so that tests can drive time by hand instead of sleeping through long bounds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "corvan/core/cancellation.h"
#include "corvan/core/clock.h"

namespace corvan::core {

using MonoTime = std::chrono::steady_clock::time_point;

// One armed wake-up of a time source. Destroying it disarms it; a wake-up that was already
// posted may still run.
class IAlarm {
 public:
  virtual ~IAlarm() = default;
};

class ITimeSource : public IUtcClock {
 public:
  // The monotonic time: it never jumps with the wall clock.
  virtual MonoTime MonoNow() const = 0;

  // The one primitive the timers stand on: `on_due` is posted to `executor` once the monotonic
  // time has reached `due`, unless the returned alarm is destroyed first.
  virtual std::unique_ptr<IAlarm> StartAlarm(const boost::asio::any_io_executor& executor,
                                             MonoTime due, std::function<void()> on_due) = 0;

  // Completes after `delay` on this source, resuming on the caller's executor. Throws
  // OperationCanceled when `token` is cancelled first.
  boost::asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancelToken token = {});
  // The same, up to a monotonic instant.
  boost::asio::awaitable<void> DelayUntilAsync(MonoTime due, CancelToken token = {});
};

// The real clocks: system_clock for UTC, steady_clock for monotonic time, Asio timers for alarms.
class SystemTimeSource final : public ITimeSource {
 public:
  // The process's one instance (the source holds no state).
  static SystemTimeSource& Instance();

  std::chrono::system_clock::time_point UtcNow() const override;
  MonoTime MonoNow() const override;
  std::unique_ptr<IAlarm> StartAlarm(const boost::asio::any_io_executor& executor, MonoTime due,
                                     std::function<void()> on_due) override;
};

// Ticks every `period` on a time source, counted from construction. At most one tick is pending:
// ticks missed while nobody waited (or while the work after a tick ran long) coalesce into one.
// One waiter at a time.
class PeriodicTimer {
 public:
  PeriodicTimer(ITimeSource& time, std::chrono::nanoseconds period);

  // Returns at once when a tick is pending, else waits for the next one. Throws OperationCanceled
  // when `token` is cancelled first.
  boost::asio::awaitable<void> WaitForNextTickAsync(CancelToken token = {});

 private:
  // Moves the schedule past `now`: the first scheduled tick after it.
  void SkipPast(MonoTime now);

  ITimeSource& time_;
  std::chrono::nanoseconds period_;
  MonoTime next_tick_;
};

}  // namespace corvan::core
