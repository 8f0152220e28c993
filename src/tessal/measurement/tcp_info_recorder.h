// Records the "tcp_info" stream of one connected socket: every period one row of the kernel's
// TCP statistics, stamped with the block clock and the recording side. The TCP echo and bulk
// blocks of both sides build one each and ship its rows beside their main stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "corvan/core/cancellation.h"
#include "corvan/core/log.h"
#include "corvan/core/tcp_info.h"
#include "tessal/measurement/mono_clock.h"
#include "tessal/measurement/row_store.h"
#include "tessal/measurement/tcp_channel.h"
#include "tessal/protocol/kinds.h"

namespace tessal::measurement {

class TcpInfoRecorder {
 public:
  static constexpr std::int32_t kDefaultCapacity = 4096;

  // Over the "tcp_info" stream of `kind` for `side`, in `capacity` rows.
  TcpInfoRecorder(std::shared_ptr<const MonoClock> clock, const protocol::KindSpec& kind,
                  protocol::Side side, std::int32_t capacity = kDefaultCapacity,
                  corvan::core::INodeLog* log = nullptr);

  RowStore& Rows() noexcept { return rows_; }

  // Samples the channel's socket every `period` on the clock's time source until `token` is
  // cancelled, which ends it normally; a read that fails skips its sample. Ends at once where
  // the platform has no TCP statistics. On the channel's strand, or beside it while nothing closes
  // the channel.
  boost::asio::awaitable<void> RunAsync(TcpChannel& channel, std::chrono::nanoseconds period,
                                        corvan::core::CancelToken token);

  // Appends one row of `sample` taken at `ts`.
  void Record(const corvan::core::TcpInfoSample& sample, std::int64_t ts);

 private:
  std::shared_ptr<const MonoClock> clock_;
  protocol::Side side_;
  RowStore rows_;
  std::int32_t ts_;
  std::int32_t side_column_;
  std::int32_t srtt_;
  std::int32_t rttvar_;
  std::int32_t cwnd_;
  std::int32_t retrans_;
  std::int32_t segs_out_;
  std::int32_t bytes_acked_;
};

}  // namespace tessal::measurement
