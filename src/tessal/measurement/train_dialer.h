// The probe's side of "udp_train": it opens the path with three small packets to the agent,
// records the arrival time of every train packet the agent sends back, and at the end of the test
// phase ships the arrivals with one summary row, in fragments of at most 40000 packets.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/udp_mux.h"

namespace tessal::measurement {

class TrainDialer final : public BlockBase {
 public:
  static constexpr std::int64_t kFragmentRows = 40000;
  static constexpr std::size_t kOpeningSize = 64;
  static constexpr std::uint32_t kOpeningPackets = 3;
  static constexpr std::int32_t kStepRows = 16;

  TrainDialer(BlockEnv env, BlockSpec spec);

  // Needs the data session (BlockFaultException "no data session" before anything starts); sends
  // the opening packets and then only listens until `token` is cancelled.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;

  // Only the final flush (mode 1) ships: the packets with sequence numbers below
  // min(peer_sent_count, Capacity) and the summary row; returns the number of fragments.
  std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) override;

  // The first arrival of each train packet below Capacity; everything else is ignored. Runs on the
  // receive loop.
  void OnPacket(UdpDelivery& delivery);

  // A JSON number whose text is the integer in decimal.
  static boost::json::value ToElement(std::int64_t value);

  // The number of packets the block can record.
  std::int64_t Capacity() const noexcept { return capacity_; }
  // MonoClock::NowUs when the block started, 0 before; when it ended, 0 while it runs.
  std::int64_t StartTs() const noexcept { return start_ts_.load(std::memory_order_acquire); }
  std::int64_t EndTs() const noexcept { return end_ts_.load(std::memory_order_acquire); }

  RowStore& Pkt() noexcept { return pkt_; }
  RowStore& Step() noexcept { return step_; }

 private:
  std::int64_t capacity_;
  RowStore pkt_;
  RowStore step_;
  std::atomic<std::int64_t> start_ts_{0};
  std::atomic<std::int64_t> end_ts_{0};
  std::int32_t t_recv_column_;
};

}  // namespace tessal::measurement
