// The wall clock as the log and the id generators read it. The full time source (monotonic time,
// delays, timers) extends this narrow view; code that only stamps UTC takes this one.
#pragma once

#include <chrono>

namespace corvan::core {

class IUtcClock {
 public:
  virtual ~IUtcClock() = default;
  // The current UTC time.
  virtual std::chrono::system_clock::time_point UtcNow() const = 0;
};

}  // namespace corvan::core
