/*
 * Builds delays, cancellation bounds and periodic ticks on one primitive, StartAlarm, so they work
 * the same on any time source. A delay arms an alarm that sets a completion and waits for that
 * completion under the caller's token. The system alarm is an Asio timer whose state is shared by
 * the returned handle and the timer's handler; whichever takes the mutex first decides whether the
 * action runs.
 */
#include "corvan/core/time_source.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <stdexcept>

#include "corvan/core/completion.h"
#include "corvan/core/errors.h"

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

namespace {

class SystemAlarm final : public IAlarm {
 public:
  // The mutex guards `disarmed` and `on_due`, but not the timer.
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::mutex mutex;
    bool disarmed = false;
    std::function<void()> on_due;
  };

  explicit SystemAlarm(std::shared_ptr<State> state) : state_(std::move(state)) {}

  ~SystemAlarm() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->disarmed = true;
      // Frees what the action captured now, rather than when the timer's handler gets to run.
      state_->on_due = nullptr;
    }
    // The timer belongs to its executor: cancel it there, so that the context is not kept busy
    // by a long timer nobody waits for.
    asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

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
  auto state = std::make_shared<SystemAlarm::State>(executor);
  state->on_due = std::move(on_due);
  state->timer.expires_at(due);
  // The handler holds the state, so the timer outlives the alarm handle until the wait has
  // completed.
  state->timer.async_wait([state](const boost::system::error_code&) {
    std::function<void()> due_action;
    {
      // The action is taken out under the lock but run after it. An action that destroys its own
      // alarm would otherwise lock the same mutex twice. Once it has been taken, destroying the
      // alarm no longer stops it.
      std::lock_guard lock(state->mutex);
      if (state->disarmed) return;
      state->disarmed = true;
      due_action = std::move(state->on_due);
    }
    // A cancelled wait only comes from a disarmed alarm, so any other end means the time came.
    if (due_action) due_action();
  });
  return std::make_unique<SystemAlarm>(std::move(state));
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
