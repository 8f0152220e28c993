// Any byte stream: the message reader consumes it message by message without ever reading past
// the bytes given, agrees with a plain reference reading of the prefix, and gives the same answer
// whether the bytes arrive at once or one at a time.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "tessal/protocol/tcp_wire.h"

using tessal::protocol::MessageLength;
using tessal::protocol::MessageRead;
using tessal::protocol::TcpWire;
using tessal::protocol::WireReadStatus;

namespace {

// The prefix read in 128-bit arithmetic, where nothing can overflow.
__extension__ typedef unsigned __int128 Wide;

struct Reference {
  WireReadStatus status;
  Wide length;
  std::size_t size;
};

Reference ReadReference(std::span<const std::uint8_t> source) {
  Wide length = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (i == 10) return {WireReadStatus::Error, 0, 0};
    length |= static_cast<Wide>(source[i] & 0x7F) << (7 * i);
    if ((source[i] & 0x80) == 0) {
      if (length > TcpWire::kMaxMessageLength) return {WireReadStatus::Error, 0, 0};
      return {WireReadStatus::Message, length, i + 1};
    }
  }
  return {source.size() >= 10 ? WireReadStatus::Error : WireReadStatus::NeedMoreBytes, 0, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);

  std::int32_t seq;
  std::int64_t timestamp;
  const bool echo = TcpWire::TryReadEcho(rest, seq, timestamp);
  FUZZ_CHECK(echo == (size >= TcpWire::kEchoSize));
  if (echo) {
    std::uint8_t record[TcpWire::kEchoSize];
    TcpWire::WriteEcho(record, seq, timestamp);
    for (std::size_t i = 0; i < TcpWire::kEchoSize; ++i) FUZZ_CHECK(record[i] == data[i]);
  }

  while (true) {
    const MessageLength length = TcpWire::ReadMessageLength(rest);
    const Reference reference = ReadReference(rest);
    FUZZ_CHECK(length.status == reference.status);
    if (length.status == WireReadStatus::Message) {
      FUZZ_CHECK(length.length == reference.length && length.prefix_size == reference.size);
      FUZZ_CHECK(TcpWire::EncodeMessagePrefix(length.length).size <= length.prefix_size);
    }
    const MessageRead message = TcpWire::ReadMessage(rest);
    if (message.status != WireReadStatus::Message) {
      FUZZ_CHECK(length.status != WireReadStatus::Message ||
                 message.status == WireReadStatus::NeedMoreBytes);
      if (message.status == WireReadStatus::NeedMoreBytes) FUZZ_CHECK(message.needed > rest.size());
      // Arriving a byte at a time never gives an answer the whole bytes do not give.
      const std::size_t limit = rest.size() < 64 ? rest.size() : 64;
      for (std::size_t n = 0; n < limit; ++n) {
        const MessageRead early = TcpWire::ReadMessage(rest.first(n));
        FUZZ_CHECK(early.status == WireReadStatus::NeedMoreBytes || early.status == message.status);
      }
      break;
    }
    FUZZ_CHECK(length.status == WireReadStatus::Message);
    FUZZ_CHECK(message.consumed == length.prefix_size + message.payload.size());
    FUZZ_CHECK(message.consumed <= rest.size());
    FUZZ_CHECK(message.payload.data() == rest.data() + length.prefix_size);
    rest = rest.subspan(message.consumed);
    if (message.consumed == 0) break;
  }
  return 0;
}
