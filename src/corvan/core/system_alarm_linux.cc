/*
 * Runs an action at a due time through an Asio steady timer whose state the alarm and the pending
 * wait share.
 */
#include <boost/asio/steady_timer.hpp>

#include "corvan/core/system_alarm.h"

namespace corvan::core {

std::unique_ptr<IAlarm> StartSystemAlarm(const boost::asio::any_io_executor& executor, MonoTime due,
                                         std::function<void()> on_due) {
  using Timer = boost::asio::steady_timer;
  auto state = std::make_shared<detail::AlarmState<Timer>>(executor);
  // Set before the wait starts, because Fire may run on another thread.
  state->on_due = std::move(on_due);
  state->timer.expires_at(due);
  state->timer.async_wait([state](const boost::system::error_code&) { state->Fire(); });
  return std::make_unique<detail::TimerAlarm<Timer>>(std::move(state));
}

}  // namespace corvan::core
