// Any datagram: TryParse and Verify never fail, a parsed header writes back to a packet that
// parses the same, and signing any packet of an allowed size makes it verify.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "tessal/protocol/udp_packet.h"

using tessal::protocol::SessionMac;
using tessal::protocol::UdpPacket;
using tessal::protocol::UdpPacketHeader;

namespace {

SessionMac& Mac() {
  static const std::array<std::uint8_t, 32> key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                   12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                   23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static SessionMac mac(key);
  return mac;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  UdpPacketHeader header;
  const bool parsed = UdpPacket::TryParse(input, header);
  const bool verified = UdpPacket::Verify(input, Mac());
  if (size < UdpPacket::kMinSize) FUZZ_CHECK(!verified);
  if (!parsed) {
    FUZZ_CHECK(header == UdpPacketHeader{});
  } else {
    FUZZ_CHECK(size >= UdpPacket::kMinSize && size <= UdpPacket::kMaxSize);
    std::vector<std::uint8_t> rewritten(size);
    UdpPacket::Write(rewritten, header, Mac());
    UdpPacketHeader again;
    FUZZ_CHECK(UdpPacket::TryParse(rewritten, again) && again == header);
    FUZZ_CHECK(UdpPacket::Verify(rewritten, Mac()));
    const bool zero_filling =
        std::all_of(data + UdpPacket::kHeaderSize, data + size - UdpPacket::kTagSize,
                    [](std::uint8_t b) { return b == 0; });
    // A genuine packet is exactly what Write makes of its header.
    if (verified && zero_filling) {
      FUZZ_CHECK(std::equal(rewritten.begin(), rewritten.end(), data));
    }
  }
  if (size >= UdpPacket::kMinSize && size <= UdpPacket::kMaxSize) {
    std::vector<std::uint8_t> copy(input.begin(), input.end());
    UdpPacket::Sign(copy, Mac());
    FUZZ_CHECK(UdpPacket::Verify(copy, Mac()));
    FUZZ_CHECK(verified == std::equal(copy.begin(), copy.end(), data));
  }
  return 0;
}
