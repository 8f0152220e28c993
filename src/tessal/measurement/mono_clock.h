// Measurement time: monotonic microseconds, with the conversion into UTC milliseconds that chunk
// headers carry. One instance per process, over the process's time source; blocks take their
// timestamps, timers and delays from it, the UDP multiplexer stamps received packets with it.
#pragma once

#include <cstdint>

#include "corvan/core/time_source.h"

namespace tessal::measurement {

class MonoClock {
 public:
  explicit MonoClock(corvan::core::ITimeSource& time) noexcept : time_(time) {}

  // The time source behind the clock: timers and delays of the blocks come from it.
  corvan::core::ITimeSource& Time() const noexcept { return time_; }

  // Monotonic microseconds; only differences and ToUtcMs give them meaning.
  std::int64_t NowUs() const noexcept;

  // A time of the clock's time source in the microseconds NowUs gives.
  static std::int64_t ToUs(corvan::core::MonoTime time) noexcept {
    using Period = corvan::core::MonoTime::period;
    return TicksToUs(time.time_since_epoch().count(), Period::den);
  }

  // The UTC milliseconds of a reading of NowUs: now minus the reading's age. A reading in the
  // future maps to the current UTC time.
  std::int64_t ToUtcMs(std::int64_t us) const noexcept;

  // A timestamp of `ticks` at `frequency` ticks a second in whole microseconds, truncated, without
  // overflowing for any timestamp a platform counter gives.
  static constexpr std::int64_t TicksToUs(std::int64_t ticks, std::int64_t frequency) noexcept {
    return (ticks / frequency) * 1'000'000 + ((ticks % frequency) * 1'000'000) / frequency;
  }

 private:
  corvan::core::ITimeSource& time_;
};

}  // namespace tessal::measurement
