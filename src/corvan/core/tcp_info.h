// One reading of the kernel's statistics of a TCP socket, mapped onto the "tcp_info" columns.
// Linux reads TCP_INFO; Windows offers no such source here, so every read gives nothing and the
// recorders that sample it end at once.
#pragma once

#include <cstdint>
#include <optional>

#include "corvan/core/socket_handle.h"

namespace corvan::core {

struct TcpInfoSample {
  std::int64_t srtt_us = 0;        // smoothed round-trip time, microseconds
  std::int64_t rttvar_us = 0;      // its variation, microseconds
  std::int64_t cwnd = 0;           // congestion window, segments
  std::int64_t retrans_total = 0;  // segments retransmitted over the connection's life
  std::int64_t segs_out = 0;       // segments sent
  std::int64_t bytes_acked = 0;    // bytes the peer acknowledged
};

// Whether this platform has a source of TCP statistics.
bool HasTcpInfo() noexcept;

// The statistics of `socket`, or nothing when the read fails. Fields the kernel does not return
// (an older kernel's shorter record) read as 0.
std::optional<TcpInfoSample> ReadTcpInfo(SocketHandle socket) noexcept;

}  // namespace corvan::core
