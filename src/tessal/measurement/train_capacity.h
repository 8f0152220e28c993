// How many rows the two ends of a UDP train allocate. The receiver sizes its store from the
// expected packet count with a 25 % margin, bounded by what the probe's packet-rate limit allows;
// the sender from the expected count alone. Both are pure arithmetic over the resolved parameters,
// safe for any limit a configuration file may hold: nothing overflows, and the result always fits
// a row store.
#pragma once

#include <cstdint>

namespace tessal::measurement {

// Packets per second of a train of `mbps` Mbit/s in packets of `size` bytes (a size below 1
// counts as 1).
double TrainPacketRate(double mbps, std::int64_t size) noexcept;

// The number of packets a train receiver can record: the smaller of the expected count plus 25 %
// and 1.5 times `max_total_pps` per second of train, with a duration below 1 s counted as 1 s.
// Saturates instead of overflowing and is clamped to [1024, 2^31 - 1]; a limit of 0 or below gives
// 1024.
std::int64_t TrainReceiverCapacity(double mbps, std::int64_t size, std::int64_t duration_s,
                                   std::int64_t max_total_pps) noexcept;

// The number of rows a train sender records: the expected count plus 25 %, clamped to
// [1024, 4000000].
std::int32_t TrainSenderRows(double mbps, std::int64_t size, std::int64_t duration_s) noexcept;

}  // namespace tessal::measurement
