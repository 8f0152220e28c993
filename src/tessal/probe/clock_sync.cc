#include "tessal/probe/clock_sync.h"

#include <limits>

namespace tessal::probe {
namespace {

__extension__ typedef __int128 Wide;

std::int64_t Saturate(Wide value) noexcept {
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  if (value > kMax) return std::numeric_limits<std::int64_t>::max();
  if (value < kMin) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

void ClockEstimator::AddSample(std::int64_t t0, std::int64_t agent_us, std::int64_t t1) {
  // The agent's reading is assumed to fall midway between t0 and t1. With t0 = 1000, agent_us =
  // 5600 and t1 = 1200, the round trip is 200 and the offset 5600 - 1100 = 4500.
  const Sample sample{Saturate(Wide{t1} - Wide{t0}),
                      Saturate(Wide{agent_us} - (Wide{t0} + Wide{t1}) / 2)};
  std::lock_guard lock(mutex_);
  samples_.push_back(sample);
  while (samples_.size() > kMaxSamples) samples_.pop_front();
  // The whole window is searched again because the previous best may just have been dropped.
  const Sample* best = &samples_.front();
  for (const Sample& candidate : samples_) {
    // Strictly smaller only: among equal round trips the oldest stays.
    if (candidate.round_trip_us < best->round_trip_us) best = &candidate;
  }
  offset_us_.store(best->offset_us, std::memory_order_relaxed);
}

boost::asio::awaitable<void> SyncClockAsync(const ClockRequest& request,
                                            const measurement::MonoClock& clock,
                                            ClockEstimator& estimator, int rounds,
                                            corvan::core::CancelToken token) {
  const std::function<protocol::ClockParams()> make_params = [&clock] {
    return protocol::ClockParams{.probe_mono_us = clock.NowUs()};
  };
  for (int round = 0; round < rounds; ++round) {
    const ClockReply reply = co_await request(make_params, token);
    if (!reply.result.IsOk()) continue;
    estimator.AddSample(reply.t0_us, reply.result.value.agent_mono_us, reply.t1_us);
  }
}

}  // namespace tessal::probe
