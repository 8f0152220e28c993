// Any datagram an ICMP socket may read: classifying it never fails, and it is taken for the
// answer to our request only when it says so at the offsets where the answer must say it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz_check.h"
#include "tessal/measurement/agent_side/icmp_echo_sender.h"

using tessal::measurement::ClassifyIcmpDatagram;
using tessal::measurement::IcmpStatus;

namespace {

constexpr std::uint16_t kId = 0x1234;
constexpr std::uint16_t kSeq = 0x0102;

std::uint16_t Be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // A raw IPv4 socket: the IPv4 header comes first, its length field bounded by the datagram.
  if (const auto outcome = ClassifyIcmpDatagram(input, false, true, kId, kSeq)) {
    FUZZ_CHECK(size >= 28 && (data[0] >> 4) == 4);
    const std::size_t header = static_cast<std::size_t>(data[0] & 0x0f) * 4;
    FUZZ_CHECK(header >= 20 && header + 8 <= size);
    const auto icmp = input.subspan(header);
    if (*outcome == IcmpStatus::Success) {
      FUZZ_CHECK(icmp[0] == 0 && Be16(icmp, 4) == kId && Be16(icmp, 6) == kSeq);
    } else {
      FUZZ_CHECK(icmp[0] == 3 || icmp[0] == 11 || icmp[0] == 12);
    }
  }
  // A ping socket: the ICMP header comes first and the kernel has matched the identifier.
  if (const auto outcome = ClassifyIcmpDatagram(input, false, false, std::nullopt, kSeq)) {
    FUZZ_CHECK(size >= 8);
    if (*outcome == IcmpStatus::Success) FUZZ_CHECK(data[0] == 0 && Be16(input, 6) == kSeq);
  }
  // IPv6: the ICMPv6 header comes first.
  if (const auto outcome = ClassifyIcmpDatagram(input, true, false, kId, kSeq)) {
    FUZZ_CHECK(size >= 8);
    if (*outcome == IcmpStatus::Success) {
      FUZZ_CHECK(data[0] == 129 && Be16(input, 4) == kId && Be16(input, 6) == kSeq);
    } else {
      // An error answer quotes at least an IPv6 header and our request's ICMPv6 header.
      FUZZ_CHECK(size >= 8 + 40 + 8 && data[0] >= 1 && data[0] <= 4);
    }
  }
  return 0;
}
