// The jittered exponential retry delay of reconnect loops: each delay lies between half of and
// the full nominal delay, which doubles from `initial` per attempt up to `max`. One instance per
// retry loop, used by that loop alone (no lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ratio>

namespace corvan::core {

class Backoff {
 public:
  // Durations in 100-ns units.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Draws an integer uniformly from 0 to 999.
  using Draw = std::function<int()>;

  explicit Backoff(Ticks initial = std::chrono::seconds(1), Ticks max = std::chrono::seconds(20));
  // With a draw other than the system's secure random source (tests).
  Backoff(Ticks initial, Ticks max, Draw draw);

  // The next delay; advances the attempt count.
  Ticks Next();
  // Starts over at the first delay.
  void Reset() noexcept { attempt_ = 0; }

  std::int32_t Attempt() const noexcept { return attempt_; }

  // Uniform 0..999 from OpenSSL's secure random source; CryptoError if it fails.
  static int SecureDraw();

 private:
  std::int32_t attempt_ = 0;
  Ticks initial_;
  Ticks max_;
  Draw draw_;
};

}  // namespace corvan::core
