// The sending and receiving loops of a bulk TCP transfer, shared by the probe's and the agent's
// side: the sender writes one 16 KiB buffer of random bytes over and over, paced to a rate when
// one is given; the receiver reads into one 64 KiB buffer until the peer finishes.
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
  static constexpr std::size_t kSendBuffer = 16384;
  static constexpr std::size_t kReceiveBuffer = 65536;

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
