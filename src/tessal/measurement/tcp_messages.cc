#include "tessal/measurement/tcp_messages.h"

#include <algorithm>
#include <cstring>

#include "tessal/protocol/tcp_wire.h"

namespace tessal::measurement {

namespace asio = boost::asio;
using protocol::TcpWire;
using protocol::WireReadStatus;

namespace {
constexpr std::size_t kInitialBuffer = 64 * 1024;
}

TcpMessageReader::TcpMessageReader(TcpChannel& channel)
    : channel_(channel), buffer_(kInitialBuffer) {}

asio::awaitable<std::optional<std::span<const std::uint8_t>>> TcpMessageReader::ReadAsync(
    const corvan::core::CancelToken& token) {
  for (;;) {
    const std::span<const std::uint8_t> pending(buffer_.data() + begin_, end_ - begin_);
    const protocol::MessageRead read = TcpWire::ReadMessage(pending);
    if (read.status == WireReadStatus::Message) {
      // The payload is a view into buffer_, so its bytes stay in place until the next call.
      begin_ += read.consumed;
      co_return read.payload;
    }
    if (read.status == WireReadStatus::Error) co_return std::nullopt;
    if (pending.empty()) begin_ = end_ = 0;
    // Room for what the message still needs: move the pending bytes to the front, then grow.
    const std::size_t needed = std::max(read.needed, end_ - begin_ + 1);
    // needed is at least one byte more than is pending, so the read below has room. With a
    // 65536-byte buffer, begin_ at 60000 and 10000 bytes needed, 5536 are left and the pending
    // bytes move to the front.
    if (begin_ > 0 && buffer_.size() - begin_ < needed) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, pending.size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - begin_ < needed) buffer_.resize(begin_ + needed);
    const std::size_t count = co_await channel_.ReadSomeAsync(
        asio::buffer(buffer_.data() + end_, buffer_.size() - end_), token);
    if (count == 0) co_return std::nullopt;
    end_ += count;
  }
}

asio::awaitable<void> TcpMessageWriter::WriteAsync(std::span<const std::uint8_t> payload,
                                                   const corvan::core::CancelToken& token) {
  const protocol::MessagePrefix prefix = TcpWire::EncodeMessagePrefix(payload.size());
  buffer_.resize(prefix.size + payload.size());
  std::copy_n(prefix.bytes.data(), prefix.size, buffer_.data());
  if (!payload.empty()) std::memcpy(buffer_.data() + prefix.size, payload.data(), payload.size());
  co_await channel_.WriteAsync(asio::buffer(buffer_), token);
}

asio::awaitable<void> ReadEachMessageAsync(
    TcpChannel& channel, corvan::core::CancelToken token,
    std::function<void(std::span<const std::uint8_t>)> on_message) {
  TcpMessageReader reader(channel);
  corvan::core::CancelRegistration cancel = channel.CancelOn(token);
  while (!token.IsCancellationRequested()) {
    const auto message = co_await reader.ReadAsync(token);
    if (!message) co_return;
    on_message(*message);
  }
}

}  // namespace tessal::measurement
