// The one packet layout of all measurement traffic over UDP: a 28-byte header, zero filling to
// the measured size, and a 16-byte tag of the data session's key. Every operation works in place
// on the caller's buffer; parsing never looks at the tag, so a malformed datagram costs no MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tessal/protocol/session_mac.h"

namespace tessal::protocol {

struct UdpPacketHeader {
  // 1 echo request, 2 echo reply, 3 train packet.
  std::uint8_t type = 0;
  std::uint64_t session_id = 0;
  // The receiver's dispatch key: the stream id of the block the packet belongs to.
  std::uint32_t stream_id = 0;
  std::uint32_t seq = 0;
  // Send time on the sender's monotonic clock, in microseconds.
  std::int64_t sent_us = 0;

  friend bool operator==(const UdpPacketHeader&, const UdpPacketHeader&) = default;
};

class UdpPacket {
 public:
  static constexpr std::size_t kMinSize = 44;
  static constexpr std::size_t kMaxSize = 1472;
  static constexpr std::size_t kHeaderSize = 28;
  static constexpr std::size_t kTagSize = SessionMac::kTagSize;
  static constexpr std::uint16_t kMagic = 0x5453;
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::uint8_t kTypeEchoRequest = 1;
  static constexpr std::uint8_t kTypeEchoReply = 2;
  static constexpr std::uint8_t kTypeTrain = 3;

  // Fills the whole of `destination` with a signed packet: the header, zeros, the tag. The type
  // byte is written as given. A destination outside 44 to 1472 bytes throws std::out_of_range
  // ("packet size must be between 44 and 1472 bytes") and is left untouched.
  static void Write(std::span<std::uint8_t> destination, const UdpPacketHeader& header,
                    SessionMac& mac);

  // Recomputes the tag over all bytes but the last 16 and stores it in the last 16. A packet
  // outside 44 to 1472 bytes throws std::out_of_range, as Write does.
  static void Sign(std::span<std::uint8_t> packet, SessionMac& mac);

  // True, with the header read, for 44 to 1472 bytes of magic 0x5453, version 1 and type 1, 2 or
  // 3; otherwise false with every field of `header` 0. The tag is not looked at.
  static bool TryParse(std::span<const std::uint8_t> packet, UdpPacketHeader& header) noexcept;

  // True only when the last 16 bytes are the tag of all the others under `mac`'s key; false for
  // fewer than 44 bytes. The comparison takes the same time wherever the bytes differ.
  static bool Verify(std::span<const std::uint8_t> packet, SessionMac& mac) noexcept;
};

}  // namespace tessal::protocol
