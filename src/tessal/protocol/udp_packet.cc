/*
 * Builds, signs, reads and checks datagrams in the caller's buffer, with each header field at a
 * fixed offset. Write lays out the header and calls Sign last, so the tag covers the finished
 * bytes. On the receiving side TryParse reads the header without a key and Verify checks the tag
 * separately, so parsed fields are unauthenticated until Verify returns true for the same bytes.
 */
#include "tessal/protocol/udp_packet.h"

#include <algorithm>
#include <stdexcept>

#include "tessal/protocol/byte_order.h"

namespace tessal::protocol {
namespace {

using detail::LoadLe;
using detail::StoreLe;

bool SizeAllowed(std::size_t n) noexcept {
  return n >= UdpPacket::kMinSize && n <= UdpPacket::kMaxSize;
}

void CheckSize(std::size_t n) {
  if (!SizeAllowed(n)) throw std::out_of_range("packet size must be between 44 and 1472 bytes");
}

}  // namespace

void UdpPacket::Write(std::span<std::uint8_t> destination, const UdpPacketHeader& header,
                      SessionMac& mac) {
  CheckSize(destination.size());
  // Clearing first keeps old buffer contents out of the filling. In a 100-byte packet the header
  // takes bytes 0 to 27, zeros 28 to 83 and the tag 84 to 99.
  std::fill(destination.begin(), destination.end(), std::uint8_t{0});
  std::uint8_t* p = destination.data();
  StoreLe<std::uint16_t>(p, kMagic);
  p[2] = kVersion;
  p[3] = header.type;
  StoreLe<std::uint64_t>(p + 4, header.session_id);
  StoreLe<std::uint32_t>(p + 12, header.stream_id);
  StoreLe<std::uint32_t>(p + 16, header.seq);
  StoreLe<std::int64_t>(p + 20, header.sent_us);
  Sign(destination, mac);
}

void UdpPacket::Sign(std::span<std::uint8_t> packet, SessionMac& mac) {
  CheckSize(packet.size());
  const std::size_t signed_size = packet.size() - kTagSize;
  mac.Compute(packet.first(signed_size), packet.subspan(signed_size).first<kTagSize>());
}

bool UdpPacket::TryParse(std::span<const std::uint8_t> packet, UdpPacketHeader& header) noexcept {
  // Resetting before the first return keeps a reused header from showing an earlier packet's
  // fields.
  header = UdpPacketHeader{};
  if (!SizeAllowed(packet.size())) return false;
  const std::uint8_t* p = packet.data();
  if (LoadLe<std::uint16_t>(p) != kMagic || p[2] != kVersion) return false;
  if (p[3] != kTypeEchoRequest && p[3] != kTypeEchoReply && p[3] != kTypeTrain) return false;
  header.type = p[3];
  header.session_id = LoadLe<std::uint64_t>(p + 4);
  header.stream_id = LoadLe<std::uint32_t>(p + 12);
  header.seq = LoadLe<std::uint32_t>(p + 16);
  header.sent_us = LoadLe<std::int64_t>(p + 20);
  return true;
}

bool UdpPacket::Verify(std::span<const std::uint8_t> packet, SessionMac& mac) noexcept {
  // Without this bound the unsigned subtraction below would wrap for a packet shorter than the
  // tag.
  if (packet.size() < kMinSize) return false;
  const std::size_t signed_size = packet.size() - kTagSize;
  return mac.Check(packet.first(signed_size), packet.subspan(signed_size).first<kTagSize>());
}

}  // namespace tessal::protocol
