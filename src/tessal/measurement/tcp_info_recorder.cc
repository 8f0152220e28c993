/*
 * Turns periodic readings of a socket's TCP statistics into rows. The constructor looks up each
 * column's index by name once; RunAsync then waits on a timer, reads a sample and passes it to
 * Record, which appends it to the store that the owner drains through Rows().
 */
#include "tessal/measurement/tcp_info_recorder.h"

#include <stdexcept>

#include "corvan/core/errors.h"
#include "corvan/core/time_source.h"
#include "corvan/core/wait_or_stopped.h"
#include "tessal/measurement/tcp_link.h"

namespace tessal::measurement {

namespace asio = boost::asio;
namespace core = corvan::core;

// Members initialise in declaration order, so rows_ must stay declared ahead of the column indexes
// read from it. A kind without a "tcp_info" stream makes StreamOfKind throw std::invalid_argument.
TcpInfoRecorder::TcpInfoRecorder(std::shared_ptr<const MonoClock> clock,
                                 const protocol::KindSpec& kind, protocol::Side side,
                                 std::int32_t capacity, core::INodeLog* log)
    : clock_(std::move(clock)),
      side_(side),
      rows_(StreamOfKind(kind, "tcp_info"), side, capacity, log),
      ts_(rows_.ColumnIndex("ts")),
      side_column_(rows_.ColumnIndex("side")),
      srtt_(rows_.ColumnIndex("srtt_us")),
      rttvar_(rows_.ColumnIndex("rttvar_us")),
      cwnd_(rows_.ColumnIndex("cwnd")),
      retrans_(rows_.ColumnIndex("retrans_total")),
      segs_out_(rows_.ColumnIndex("segs_out")),
      bytes_acked_(rows_.ColumnIndex("bytes_acked")) {}

void TcpInfoRecorder::Record(const TcpInfoSample& sample, std::int64_t ts) {
  // The side column holds 0 for the probe and 1 for the other side.
  rows_.Append({{ts_, ts},
                {side_column_, side_ == protocol::Side::Probe ? 0 : 1},
                {srtt_, sample.srtt_us},
                {rttvar_, sample.rttvar_us},
                {cwnd_, sample.cwnd},
                {retrans_, sample.retrans_total},
                {segs_out_, sample.segs_out},
                {bytes_acked_, sample.bytes_acked}});
}

asio::awaitable<void> TcpInfoRecorder::RunAsync(TcpChannel& channel,
                                                std::chrono::nanoseconds period,
                                                core::CancelToken token) {
  if (!HasTcpInfo()) co_return;
  core::PeriodicTimer timer(clock_->Time(), period);
  while (!token.IsCancellationRequested() &&
         co_await core::WaitOrStopped(timer.WaitForNextTickAsync(token), token)) {
    // The timestamp is taken after the read, and only when there is a sample. A failed read leaves
    // a gap in the rows and the loop carries on.
    if (auto sample = ReadTcpInfo(channel.NativeHandle())) Record(*sample, clock_->NowUs());
  }
}

}  // namespace tessal::measurement
