#include "corvan/core/time_source.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <stdexcept>

#include "corvan/core/completion.h"
#include "corvan/core/errors.h"
#include "corvan/core/system_alarm.h"

namespace corvan::core {

namespace asio = boost::asio;

asio::awaitable<void> ITimeSource::DelayAsync(std::chrono::nanoseconds delay, CancelToken token) {
  token.ThrowIfCancellationRequested();
  // Read when the awaitable first runs, not when it is created, so the delay counts from the
  // await.
  const MonoTime due = MonoNow() + delay;
  co_await DelayUntilAsync(due, token);
}

asio::awaitable<void> ITimeSource::DelayUntilAsync(MonoTime due, CancelToken token) {
  token.ThrowIfCancellationRequested();
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the alarm, so a wake-up posted just before the alarm is dropped finds it alive.
  auto reached = std::make_shared<Completion<void>>();
  // The alarm lives on this frame, so a cancelled wait destroys and thereby disarms it as the
  // exception leaves.
  std::unique_ptr<IAlarm> alarm = StartAlarm(executor, due, [reached] { reached->TrySetValue(); });
  co_await reached->WaitAsync(token);
}

SystemTimeSource& SystemTimeSource::Instance() {
  static SystemTimeSource instance;
  return instance;
}

std::chrono::system_clock::time_point SystemTimeSource::UtcNow() const {
  return std::chrono::system_clock::now();
}

MonoTime SystemTimeSource::MonoNow() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<IAlarm> SystemTimeSource::StartAlarm(const asio::any_io_executor& executor,
                                                     MonoTime due, std::function<void()> on_due) {
  return StartSystemAlarm(executor, due, std::move(on_due));
}

void CancelSource::CancelAfter(ITimeSource& time, std::chrono::nanoseconds delay,
                               const asio::any_io_executor& executor) {
  // An earlier alarm is dropped before the new one is armed, so a second call replaces the delay.
  timer_.reset();
  std::unique_ptr<IAlarm> alarm =
      time.StartAlarm(executor, time.MonoNow() + delay, MakeCanceller());
  timer_ = TimerHandle(alarm.release(), [](IAlarm* released) { delete released; });
}

PeriodicTimer::PeriodicTimer(ITimeSource& time, std::chrono::nanoseconds period)
    : time_(time), period_(period), next_tick_(time.MonoNow() + period) {
  // SkipPast divides by the period, and a negative one would move the schedule backwards.
  if (period <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("timer period must be positive");
  }
}

void PeriodicTimer::SkipPast(MonoTime now) {
  if (next_tick_ > now) return;
  // Whole periods since the overdue tick, rounded down; one more lands after `now` and keeps to
  // the original grid. With a period of 10, a tick due at 20 and `now` at 45, `missed` is 2 and
  // the next tick is 50. At exactly 20 it is 0, and the next tick is 30.
  const auto missed = (now - next_tick_) / period_;
  next_tick_ += period_ * (missed + 1);
}

asio::awaitable<void> PeriodicTimer::WaitForNextTickAsync(CancelToken token) {
  token.ThrowIfCancellationRequested();
  const MonoTime now = time_.MonoNow();
  if (now < next_tick_) co_await time_.DelayUntilAsync(next_tick_, token);
  // The clock is read again because the wait took time. A cancelled wait throws before this step,
  // so its tick stays on the schedule for the next call.
  SkipPast(time_.MonoNow());
}

}  // namespace corvan::core
