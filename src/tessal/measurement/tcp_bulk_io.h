// The sending and receiving loops of a bulk TCP transfer, shared by the probe's and the agent's
// side: the sender writes one buffer of random bytes over and over, 256 KiB a write (less when a
// rate paces it), paced to that rate when one is given; the receiver reads into one 256 KiB
// buffer until the peer finishes. Large writes and reads keep the system calls per byte few,
// which is what bulk throughput on a fast path is bound by.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "corvan/core/cancellation.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/tcp_channel.h"

namespace tessal::measurement {

class BulkIo {
 public:
  static constexpr std::size_t kSendBuffer = 256 * 1024;
  static constexpr std::size_t kReceiveBuffer = 256 * 1024;
  // The smallest write of a paced sender, and the stretch of the rate one write may carry.
  static constexpr std::size_t kMinPacedWrite = 16384;
  static constexpr double kPacedWriteSeconds = 0.01;

  // The bytes of one write at `bytes_per_second` (0 or less: unpaced): kSendBuffer unpaced, else
  // what the rate allows in kPacedWriteSeconds, within [kMinPacedWrite, kSendBuffer].
  static std::size_t WriteSize(double bytes_per_second) noexcept;

  using OnBytes = std::function<void(std::size_t)>;

  // Writes until `token` is cancelled, calling `on_bytes` after every write. With `mbps` above 0
  // the sender sleeps (at most 50 ms at a time, on `time`) whenever it is more than 2 ms ahead
  // of the rate; 0 or less sends unpaced. A cancellation seen between writes ends it normally; a
  // cancellation during a write or a sleep, and any write failure, end it with that failure. On
  // the channel's strand.
  static boost::asio::awaitable<void> SendAsync(TcpChannel& channel, OnBytes on_bytes,
                                                corvan::core::ITimeSource& time,
                                                corvan::core::CancelToken token, double mbps);

  // Reads until the peer finishes or `token` is cancelled between reads (both normal ends),
  // calling `on_bytes` with every read's count; a cancellation during a read ends it with
  // OperationCanceled. On the channel's strand.
  static boost::asio::awaitable<void> ReceiveAsync(TcpChannel& channel, OnBytes on_bytes,
                                                   corvan::core::CancelToken token);
};

}  // namespace tessal::measurement
