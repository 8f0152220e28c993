// Length-prefixed messages on a data-plane channel: a reader that buffers what the socket gives
// and cuts whole messages out of it, and a writer that sends prefix and payload as one write.
// The byte rules are TcpWire's; these only move bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "corvan/core/cancellation.h"
#include "tessal/measurement/tcp_channel.h"

namespace tessal::measurement {

// One reader per channel and direction. Its buffer grows to the largest message seen (at most
// the 1 MiB limit and its prefix); the length is checked before the buffer grows.
class TcpMessageReader {
 public:
  explicit TcpMessageReader(TcpChannel& channel);

  // The next message's payload, valid until the next call; nothing at the end of the stream
  // (also inside a message) and on a prefix that is malformed or above 1 MiB, after which the
  // connection is done. Failures as TcpChannel::ReadSomeAsync; on the channel's strand.
  boost::asio::awaitable<std::optional<std::span<const std::uint8_t>>> ReadAsync(
      const corvan::core::CancelToken& token);

 private:
  TcpChannel& channel_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // the first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte read
};

// Builds prefix and payload in one buffer, reused from message to message.
class TcpMessageWriter {
 public:
  explicit TcpMessageWriter(TcpChannel& channel) : channel_(channel) {}

  // Sends one message in one write. Failures as TcpChannel::WriteAsync.
  boost::asio::awaitable<void> WriteAsync(std::span<const std::uint8_t> payload,
                                          const corvan::core::CancelToken& token);

 private:
  TcpChannel& channel_;
  std::vector<std::uint8_t> buffer_;
};

// Hands every message of `channel` to `on_message` (the payload valid during the call) until the
// stream ends or `token` is cancelled, which also cancels the channel's pending operations.
// Failures as TcpMessageReader::ReadAsync; on the channel's strand.
boost::asio::awaitable<void> ReadEachMessageAsync(
    TcpChannel& channel, corvan::core::CancelToken token,
    std::function<void(std::span<const std::uint8_t>)> on_message);

}  // namespace tessal::measurement
