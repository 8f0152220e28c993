/*
 * Pairs the realtime and monotonic clocks and uses their offset to move kernel stamps onto the
 * monotonic scale. OnRead must run before ToMonoUs for each receive call, as it sets the offset
 * and the fallback time.
 */
#include "tessal/measurement/receive_stamp.h"

#include <time.h>

#include <cstdlib>

namespace tessal::measurement {

namespace {

std::int64_t Read(clockid_t clock) noexcept {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Microseconds of a nanosecond count, rounded down also below zero.
std::int64_t FloorUs(std::int64_t ns) noexcept {
  // Plain division would round towards zero: -1500 ns must give -2 us, not -1.
  return ns >= 0 ? ns / 1000 : -((-ns + 999) / 1000);
}

}  // namespace

ClockPair ReadClockPair() noexcept {
  ClockPair best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t before = Read(CLOCK_MONOTONIC);
    const std::int64_t realtime = Read(CLOCK_REALTIME);
    const std::int64_t after = Read(CLOCK_MONOTONIC);
    const ClockPair pair{realtime, before + (after - before) / 2, after - before};
    if (attempt == 0 || pair.width_ns < best.width_ns) best = pair;
    // A pair this narrow is good enough to skip further attempts.
    if (best.width_ns <= 1'000) break;
  }
  return best;
}

void ReceiveStampMap::OnRead(const ClockPair& pair, std::int64_t read_us) noexcept {
  read_us_ = read_us;
  if (pair.width_ns < 0 || pair.width_ns > kMaxPairWidthNs) {
    trusted_ = false;
    return;
  }
  const std::int64_t offset = pair.realtime_ns - pair.monotonic_ns;
  bool stepped = false;
  if (have_previous_) {
    const std::int64_t elapsed = pair.monotonic_ns - previous_monotonic_ns_;
    // After 1 s the offset may move by 500,000 ns of slew plus the 100,000 ns tolerance.
    const std::int64_t slew = elapsed / 2000;  // 500 ppm
    stepped = std::llabs(offset - previous_offset_ns_) > slew + kStepToleranceNs;
  }
  have_previous_ = true;
  // The new offset is stored even after a step, so the next steady pair is trusted again.
  previous_offset_ns_ = offset;
  previous_monotonic_ns_ = pair.monotonic_ns;
  offset_ns_ = offset;
  trusted_ = !stepped;
}

std::int64_t ReceiveStampMap::ToMonoUs(std::optional<std::int64_t> realtime_ns) const noexcept {
  if (!realtime_ns || !trusted_) return read_us_;
  const std::int64_t stamp_us = FloorUs(*realtime_ns - offset_ns_);
  if (stamp_us > read_us_) return read_us_;
  if (read_us_ - stamp_us > kMaxAgeUs) return read_us_;
  return stamp_us;
}

}  // namespace tessal::measurement
