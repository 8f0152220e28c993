/*
 * Turns a train's rate, packet size and duration into row counts for both ends. Both counts start
 * from the packet rate and go through one helper that brings a double into an integer range; the
 * receiver's is also held below a product that saturates.
 */
#include "tessal/measurement/train_capacity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessal::measurement {

namespace {

constexpr std::int64_t kMinCapacity = 1024;
constexpr std::int64_t kMaxCapacity = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMaxSenderRows = 4'000'000;

// A floating-point count truncated towards zero into [lo, hi]; NaN gives lo.
std::int64_t TruncateInto(double value, std::int64_t lo, std::int64_t hi) noexcept {
  // The negated test sends NaN to lo too. The upper test uses >= because the largest int64 becomes
  // 2^63 as a double, and casting that back would be undefined.
  if (!(value >= static_cast<double>(lo))) return lo;
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(value);
}

std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

double TrainPacketRate(double mbps, std::int64_t size) noexcept {
  return mbps * 1'000'000.0 * 0.125 / static_cast<double>(std::max<std::int64_t>(1, size));
}

std::int64_t TrainReceiverCapacity(double mbps, std::int64_t size, std::int64_t duration_s,
                                   std::int64_t max_total_pps) noexcept {
  const std::int64_t d = std::max<std::int64_t>(1, duration_s);
  const double expected = TrainPacketRate(mbps, size) * static_cast<double>(d) * 1.25;
  const std::int64_t by_rate = TruncateInto(expected, 0, std::numeric_limits<std::int64_t>::max());
  // For 10 s at 10000 packets per second by_rate is 125000; with a limit of 5000 by_limit is 10 *
  // 5000 * 3 / 2 = 75000 and wins.
  const std::int64_t by_limit = SaturatingMul(SaturatingMul(d, max_total_pps), 3) / 2;
  return std::clamp(std::min(by_rate, by_limit), kMinCapacity, kMaxCapacity);
}

std::int32_t TrainSenderRows(double mbps, std::int64_t size, std::int64_t duration_s) noexcept {
  const double expected = TrainPacketRate(mbps, size) * static_cast<double>(duration_s) * 1.25;
  return static_cast<std::int32_t>(TruncateInto(expected, kMinCapacity, kMaxSenderRows));
}

}  // namespace tessal::measurement
