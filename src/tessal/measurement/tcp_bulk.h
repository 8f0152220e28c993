// The "tcp_bulk" kind: for "duration_s" seconds data flows as fast as the sender may send over
// "streams" parallel links (TLS by default), probe to agent ("fwd") or agent to probe ("rev"),
// while the probe samples every stream's byte count and one link's "tcp_info". TcpBulkDialer is
// the probe's side, TcpBulkListener (agent_side/tcp_bulk_listener.h) the agent's.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/link_threads.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/tcp_bulk_io.h"
#include "tessal/measurement/tcp_info_recorder.h"
#include "tessal/measurement/tcp_link.h"

namespace tessal::measurement {

class TcpBulkDialer final : public BlockBase {
 public:
  static constexpr std::int32_t kMaxFragmentRows = 40000;

  TcpBulkDialer(BlockEnv env, BlockSpec spec);

  // Opens every link, transfers for "duration_s" (less when stopped or when every link ended),
  // takes the final sample and ends by itself.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override;
  // Ships every "bytes" row not shipped before, in fragments of at most 40000 rows, the new
  // "tcp_info" rows beside them (or alone). Both arguments are unused.
  std::int32_t Flush(FlushMode mode, std::int64_t peer_sent_count) override;

  // Appends one row per stream with the same "ts".
  void Sample();

  DriverLog& Bytes() noexcept { return bytes_; }
  TcpInfoRecorder& TcpInfo() noexcept { return tcp_info_; }
  std::int64_t ByteCount(std::int32_t stream) const noexcept {
    return counts_[static_cast<std::size_t>(stream)].load(std::memory_order_relaxed);
  }

  // The row capacities for a transfer of these parameters: every sample of every stream fits
  // until the one final flush.
  static std::int32_t BytesCapacity(std::int64_t streams, std::int64_t duration_s,
                                    std::int64_t sample_ms) noexcept;
  static std::int32_t TcpInfoCapacity(std::int64_t duration_s, std::int64_t sample_ms) noexcept;

 private:
  // Opens the links on `threads`, transfers, samples and closes them again.
  boost::asio::awaitable<void> TransferAsync(LinkThreads& threads, corvan::core::CancelToken token);
  boost::asio::awaitable<void> RunConnectionAsync(TcpChannel& channel, std::int32_t index,
                                                  bool send, corvan::core::CancelToken token,
                                                  double mbps);
  boost::asio::awaitable<void> SampleAsync(std::chrono::nanoseconds period,
                                           corvan::core::CancelToken token);

  LinkEnv link_env_;
  std::int32_t streams_;
  DriverLog bytes_;
  TcpInfoRecorder tcp_info_;
  std::unique_ptr<std::atomic<std::int64_t>[]> counts_;
  std::int32_t ts_;
  std::int32_t conn_;
  std::int32_t bytes_column_;
};

}  // namespace tessal::measurement
