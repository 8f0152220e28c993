// The system clock's alarm, one implementation per platform: an Asio steady timer on Linux
// (whose precision the thread's timer slack sets); on Windows a high-resolution waitable timer
// where the system has one (Windows 10 1803 and later), since Asio's own timers there follow
// the system timer's period of up to 15.6 ms. Used by SystemTimeSource only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "corvan/core/time_source.h"

namespace corvan::core {

std::unique_ptr<IAlarm> StartSystemAlarm(const boost::asio::any_io_executor& executor, MonoTime due,
                                         std::function<void()> on_due);

namespace detail {

// What an alarm shares with its pending wait on a `Timer` (an Asio I/O object with cancel()).
template <class Timer>
struct AlarmState {
  template <class... Args>
  explicit AlarmState(Args&&... args) : timer(std::forward<Args>(args)...) {}

  // The wait's completion: runs the action once, unless the alarm was disarmed first. A
  // cancelled wait only comes from a disarmed alarm, so any other end means the time came.
  void Fire() {
    std::function<void()> due_action;
    {
      std::lock_guard lock(mutex);
      if (disarmed) return;
      disarmed = true;
      due_action = std::move(on_due);
    }
    if (due_action) due_action();
  }

  Timer timer;
  std::mutex mutex;
  bool disarmed = false;
  std::function<void()> on_due;
};

template <class Timer>
class TimerAlarm final : public IAlarm {
 public:
  explicit TimerAlarm(std::shared_ptr<AlarmState<Timer>> state) : state_(std::move(state)) {}

  ~TimerAlarm() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->disarmed = true;
      state_->on_due = nullptr;
    }
    // The timer belongs to its executor: cancel it there, so that the context is not kept busy
    // by a long timer nobody waits for.
    boost::asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
  }

 private:
  std::shared_ptr<AlarmState<Timer>> state_;
};

}  // namespace detail
}  // namespace corvan::core
