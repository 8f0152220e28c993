/*
 * Scales the time source's monotonic ticks to microseconds, and dates such a reading in UTC by
 * taking its age off the current UTC time.
 */
#include "tessal/measurement/mono_clock.h"

#include <chrono>

namespace tessal::measurement {

std::int64_t MonoClock::NowUs() const noexcept {
  using Period = corvan::core::MonoTime::period;
  static_assert(Period::num == 1, "the monotonic clock counts fractions of a second");
  return TicksToUs(time_.MonoNow().time_since_epoch().count(), Period::den);
}

std::int64_t MonoClock::ToUtcMs(std::int64_t us) const noexcept {
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_.UtcNow().time_since_epoch())
          .count();
  std::int64_t age = NowUs() - us;
  if (age < 1) age = 0;
  // The division truncates: a reading 2,500 us old takes off 2 ms.
  return now_ms - age / 1000;
}

}  // namespace tessal::measurement
