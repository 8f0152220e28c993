// Kernel receive times for the data-plane sockets, in MonoClock's monotonic microseconds.
// The kernel stamps each datagram with CLOCK_REALTIME as it arrives (SO_TIMESTAMPNS); a pair of
// readings of the realtime and the monotonic clock, taken right after the receive call, maps that
// stamp onto the monotonic clock. A thread that was held up before it read the datagram then no
// longer makes the datagram look late. Without a stamp, or when the pair cannot be trusted, the
// time of the read stands in.
#pragma once

#include <cstdint>
#include <optional>

namespace tessal::measurement {

// One reading of both clocks, in nanoseconds: the realtime clock read between two readings of the
// monotonic clock, `monotonic_ns` their midpoint and `width_ns` their distance.
struct ClockPair {
  std::int64_t realtime_ns = 0;
  std::int64_t monotonic_ns = 0;
  std::int64_t width_ns = 0;
};

// The narrowest of a few readings of both clocks (a reading that was preempted is wide).
ClockPair ReadClockPair() noexcept;

// Maps the kernel stamps of one receive loop. Plain logic over the pairs it is given, so it is
// tested with made-up pairs; one instance per loop, touched by that loop only.
class ReceiveStampMap {
 public:
  // A pair wider than this says the thread was preempted between its readings: its offset is no
  // better than the read time.
  static constexpr std::int64_t kMaxPairWidthNs = 20'000;
  // Between two receive calls the realtime clock moves against the monotonic one by its slew
  // (at most 500 ppm) and by this much more; a larger move is a step, and stamps taken before it
  // cannot be mapped with the offset measured after it.
  static constexpr std::int64_t kStepToleranceNs = 100'000;
  // A stamp older than this against its read is not believed (a step the guard did not see).
  static constexpr std::int64_t kMaxAgeUs = 1'000'000;

  // Takes the pair read right after a receive call and the read time (MonoClock::NowUs at the
  // same moment) for the stamps of that call's datagrams.
  void OnRead(const ClockPair& pair, std::int64_t read_us) noexcept;

  // The receive time of a datagram of the last call: its kernel stamp (realtime nanoseconds)
  // mapped onto the monotonic clock, never after the read; the read time without a stamp or when
  // the last pair was too wide, followed a clock step, or maps the stamp implausibly far back.
  std::int64_t ToMonoUs(std::optional<std::int64_t> realtime_ns) const noexcept;

  // Whether the last pair can map stamps.
  bool Trusted() const noexcept { return trusted_; }

 private:
  std::int64_t read_us_ = 0;
  std::int64_t offset_ns_ = 0;  // realtime - monotonic
  bool trusted_ = false;
  bool have_previous_ = false;
  std::int64_t previous_offset_ns_ = 0;
  std::int64_t previous_monotonic_ns_ = 0;
};

}  // namespace tessal::measurement
