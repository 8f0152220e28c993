// The byte formats of measurement TCP connections: the 47-byte link hello that binds a new
// connection to its data session and stream, the messages framed by a varint length prefix, and
// the 12-byte echo record at the start of an echo message. Everything here works on byte spans;
// the link that owns the socket only moves bytes between the socket and these functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessal/protocol/session_mac.h"

namespace tessal::protocol {

// Where an incremental read of the bytes received so far stands.
enum class WireReadStatus {
  NeedMoreBytes,  // the bytes so far are a correct beginning; read more and ask again
  Message,        // a complete prefix (and, for ReadMessage, payload) is at the start
  Error,          // the bytes can never form an acceptable message; the connection is done
};

// The outcome of reading a length prefix.
struct MessageLength {
  WireReadStatus status = WireReadStatus::NeedMoreBytes;
  // With Message: the prefix's size in bytes and the payload length it announces.
  std::size_t prefix_size = 0;
  std::uint64_t length = 0;
};

// The outcome of reading a whole message.
struct MessageRead {
  WireReadStatus status = WireReadStatus::NeedMoreBytes;
  // With Message: prefix and payload size together, the bytes to drop from the source.
  std::size_t consumed = 0;
  // With Message: the payload, a view into the source.
  std::span<const std::uint8_t> payload;
  // With NeedMoreBytes: the smallest source size at which the read can progress (the whole
  // message's size once the prefix is complete).
  std::size_t needed = 0;
};

// An encoded length prefix.
struct MessagePrefix {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> Bytes() const noexcept { return {bytes.data(), size}; }
};

class TcpWire {
 public:
  static constexpr std::size_t kHelloSize = 47;
  static constexpr std::size_t kNonceSize = 16;
  static constexpr std::size_t kEchoSize = 12;
  static constexpr std::size_t kMaxPrefixSize = 10;
  static constexpr std::uint64_t kMaxMessageLength = 1048576;
  static constexpr std::uint16_t kMagic = 0x5453;
  static constexpr std::uint8_t kVersion = 1;

  // Writes the hello (magic, version, session id, stream id, the first 16 bytes of `nonce`, and
  // the tag of those 31 bytes under `mac`'s key) into the first 47 bytes of `destination`; any
  // further bytes stay untouched. A destination under 47 bytes or a nonce under 16 throws
  // std::out_of_range before anything is written. The nonce must be fresh random bytes for
  // every connection.
  static void WriteHello(std::span<std::uint8_t> destination, std::uint64_t session_id,
                         std::uint32_t stream_id, std::span<const std::uint8_t> nonce,
                         SessionMac& mac);

  // Zeroes all of `destination`, then writes sequence number and timestamp at offsets 0 and 4.
  // A destination under 12 bytes throws std::out_of_range before anything is written.
  static void WriteEcho(std::span<std::uint8_t> destination, std::int32_t seq,
                        std::int64_t timestamp);

  // Reads the echo record at the start of `source`: false with both values 0 for fewer than 12
  // bytes. Bytes after the record are ignored.
  static bool TryReadEcho(std::span<const std::uint8_t> source, std::int32_t& seq,
                          std::int64_t& timestamp) noexcept;

  // The varint prefix of a payload of `length` bytes. The writer does not bound the length.
  static MessagePrefix EncodeMessagePrefix(std::uint64_t length) noexcept;

  // Reads the length prefix at the start of `source`. Error for a length above 1 MiB, for a
  // prefix whose tenth byte still has its high bit set, and for a tenth byte above 1 (a length
  // beyond 64 bits, which never wraps into a small one). Redundant continuation bytes are fine.
  static MessageLength ReadMessageLength(std::span<const std::uint8_t> source) noexcept;

  // Reads one whole message at the start of `source`, by the rules of ReadMessageLength.
  static MessageRead ReadMessage(std::span<const std::uint8_t> source) noexcept;
};

}  // namespace tessal::protocol
