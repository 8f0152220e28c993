#include "corvan/core/backoff.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "corvan/core/errors.h"

namespace corvan::core {

Backoff::Backoff(Ticks initial, Ticks max) : Backoff(initial, max, &Backoff::SecureDraw) {}

Backoff::Backoff(Ticks initial, Ticks max, Draw draw)
    : initial_(initial), max_(max), draw_(std::move(draw)) {}

Backoff::Ticks Backoff::Next() {
  using Millis = std::chrono::duration<double, std::milli>;
  const double initial_ms = std::chrono::duration_cast<Millis>(initial_).count();
  const double max_ms = std::chrono::duration_cast<Millis>(max_).count();
  const int k = std::min<std::int32_t>(attempt_, 20);
  const double nominal_ms = std::min(max_ms, initial_ms * std::ldexp(1.0, k));
  // Saturate: past 20 the count no longer changes the delay, and it must never wrap.
  if (attempt_ < std::numeric_limits<std::int32_t>::max()) ++attempt_;
  const int r = draw_();
  const double delay_ms = (0.5 + r / 2000.0) * nominal_ms;
  // 10'000 units of 100 ns per millisecond; the fraction of a unit is dropped.
  return Ticks(static_cast<std::int64_t>(delay_ms * 10'000.0));
}

int Backoff::SecureDraw() {
  // Rejection sampling keeps the draw uniform: 4'294'967'000 is the largest multiple of 1000
  // that fits in 32 bits.
  constexpr std::uint32_t kLimit = 4'294'967'000u;
  for (;;) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      throw CryptoError("the secure random source failed");
    }
    if (value < kLimit) return static_cast<int>(value % 1000);
  }
}

}  // namespace corvan::core
