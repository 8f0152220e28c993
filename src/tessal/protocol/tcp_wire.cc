/*
 * Builds and parses the bytes of a measurement TCP connection without keeping state between calls.
 * A reader passes the bytes received so far to ReadMessage, which takes the prefix apart through
 * ReadMessageLength and then checks that the payload is complete. While bytes are missing, the
 * next call starts over from the first prefix byte, so the caller must keep them all until a
 * message is reported as consumed.
 */
#include "tessal/protocol/tcp_wire.h"

#include <algorithm>
#include <stdexcept>

#include "corvan/core/varint.h"
#include "tessal/protocol/byte_order.h"

namespace tessal::protocol {

using detail::LoadLe;
using detail::StoreLe;

void TcpWire::WriteHello(std::span<std::uint8_t> destination, std::uint64_t session_id,
                         std::uint32_t stream_id, std::span<const std::uint8_t> nonce,
                         SessionMac& mac) {
  if (destination.size() < kHelloSize) {
    throw std::out_of_range("hello destination must hold at least 47 bytes");
  }
  if (nonce.size() < kNonceSize) throw std::out_of_range("hello nonce must hold 16 bytes");
  std::uint8_t* p = destination.data();
  StoreLe<std::uint16_t>(p, kMagic);
  p[2] = kVersion;
  StoreLe<std::uint64_t>(p + 3, session_id);
  StoreLe<std::uint32_t>(p + 11, stream_id);
  std::copy_n(nonce.data(), kNonceSize, p + 15);
  // The tag covers bytes 0 to 30 (2 + 1 + 8 + 4 + 16), so every field must be in place before this
  // call; it fills bytes 31 to 46.
  mac.Compute(destination.first(31), destination.subspan(31).first<SessionMac::kTagSize>());
}

void TcpWire::WriteEcho(std::span<std::uint8_t> destination, std::int32_t seq,
                        std::int64_t timestamp) {
  if (destination.size() < kEchoSize) {
    throw std::out_of_range("echo destination must hold at least 12 bytes");
  }
  // Must come before the two stores, which it would otherwise erase.
  std::fill(destination.begin(), destination.end(), std::uint8_t{0});
  StoreLe<std::int32_t>(destination.data(), seq);
  StoreLe<std::int64_t>(destination.data() + 4, timestamp);
}

bool TcpWire::TryReadEcho(std::span<const std::uint8_t> source, std::int32_t& seq,
                          std::int64_t& timestamp) noexcept {
  seq = 0;
  timestamp = 0;
  if (source.size() < kEchoSize) return false;
  seq = LoadLe<std::int32_t>(source.data());
  timestamp = LoadLe<std::int64_t>(source.data() + 4);
  return true;
}

MessagePrefix TcpWire::EncodeMessagePrefix(std::uint64_t length) noexcept {
  MessagePrefix prefix;
  // Ten bytes hold every 64-bit value, so the encoder cannot run out of room.
  prefix.size = static_cast<std::size_t>(corvan::core::Varint::Encode(prefix.bytes, length));
  return prefix;
}

MessageLength TcpWire::ReadMessageLength(std::span<const std::uint8_t> source) noexcept {
  MessageLength result;
  std::uint64_t length = 0;
  const std::size_t available = std::min(source.size(), kMaxPrefixSize);
  for (std::size_t i = 0; i < available; ++i) {
    const std::uint8_t byte = source[i];
    // The tenth byte carries bit 63 alone; anything above 1 there is a length beyond 64 bits,
    // and a set high bit a prefix beyond ten bytes.
    if (i == kMaxPrefixSize - 1 && byte > 1) {
      result.status = WireReadStatus::Error;
      return result;
    }
    // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300 with a prefix size
    // of 2.
    length |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (length > kMaxMessageLength) {
        result.status = WireReadStatus::Error;
        return result;
      }
      result.status = WireReadStatus::Message;
      result.prefix_size = i + 1;
      result.length = length;
      return result;
    }
  }
  // Reached only with fewer than ten bytes, all with the high bit set, or with none: a tenth byte
  // always ends the loop above. The default status, NeedMoreBytes, stands.
  return result;
}

MessageRead TcpWire::ReadMessage(std::span<const std::uint8_t> source) noexcept {
  MessageRead result;
  const MessageLength length = ReadMessageLength(source);
  if (length.status != WireReadStatus::Message) {
    result.status = length.status;
    // The final size is still unknown, so one more byte is the least that can help.
    if (length.status == WireReadStatus::NeedMoreBytes) result.needed = source.size() + 1;
    return result;
  }
  // The length is at most 1 MiB here, so the sum cannot wrap.
  const std::size_t total = length.prefix_size + static_cast<std::size_t>(length.length);
  // With a 2-byte prefix announcing 300 and 100 bytes at hand, needed becomes 302 and the status
  // stays NeedMoreBytes.
  if (source.size() < total) {
    result.needed = total;
    return result;
  }
  result.status = WireReadStatus::Message;
  result.consumed = total;
  // The payload borrows the caller's buffer, so it must be used before those bytes are dropped or
  // moved.
  result.payload = source.subspan(length.prefix_size, static_cast<std::size_t>(length.length));
  return result;
}

}  // namespace tessal::protocol
