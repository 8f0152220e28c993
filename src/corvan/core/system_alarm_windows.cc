#include <boost/asio/windows/object_handle.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

#include "corvan/core/errors.h"
#include "corvan/core/system_alarm.h"

// The mingw-w64 headers predate the flag (Windows 10 1803).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace corvan::core {

namespace {

// A high-resolution timer where the system offers one, the ordinary kind otherwise.
HANDLE CreatePreciseTimer() {
  HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
  if (timer == nullptr) timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  return timer;
}

}  // namespace

std::unique_ptr<IAlarm> StartSystemAlarm(const boost::asio::any_io_executor& executor, MonoTime due,
                                         std::function<void()> on_due) {
  using Timer = boost::asio::windows::object_handle;
  HANDLE handle = CreatePreciseTimer();
  if (handle == nullptr) {
    throw IoError("cannot create a timer: " +
                  boost::system::system_category().message(static_cast<int>(::GetLastError())));
  }
  // The object handle owns the timer from here on and closes it.
  auto state = std::make_shared<detail::AlarmState<Timer>>(executor, handle);
  state->on_due = std::move(on_due);
  // A negative due time is relative, in units of 100 ns; at least one unit, so that a time
  // already past fires at once.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::nanoseconds>(due - std::chrono::steady_clock::now());
  LARGE_INTEGER when{};
  when.QuadPart = -std::max<long long>(1, remaining.count() / 100);
  if (::SetWaitableTimer(handle, &when, 0, nullptr, nullptr, FALSE) == 0) {
    throw IoError("cannot set a timer: " +
                  boost::system::system_category().message(static_cast<int>(::GetLastError())));
  }
  state->timer.async_wait([state](const boost::system::error_code&) { state->Fire(); });
  return std::make_unique<detail::TimerAlarm<Timer>>(std::move(state));
}

}  // namespace corvan::core
