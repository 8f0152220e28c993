/*
 * Checks ICMP echo handling at three levels: classifying received datagrams, writing requests, and
 * exchanging both with the kernel over loopback. Small builders nest byte vectors into packets,
 * and a table feeds these to ClassifyIcmpDatagram together with the identifier and sequence number
 * of the request being waited for. The request test recomputes the checksum itself rather than
 * comparing stored bytes. Neither of these needs a socket; the parameterised fixture does, and it
 * skips its tests where none can be opened.
 */
#include "tessal/measurement/agent_side/icmp_echo_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/errors.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"

namespace tessal::measurement {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// All four bytes of the two constants differ, so a swapped byte order or an exchanged identifier
// and sequence number changes the packet.
constexpr std::uint16_t kId = 0x1234;
constexpr std::uint16_t kSeq = 0x0102;

// Appends through push_back: g++ 12 at -O3 reports a false -Warray-bounds for a range insert at
// the end of a freshly sized vector.
void Append(Bytes& out, const Bytes& more) {
  out.reserve(out.size() + more.size());
  for (const std::uint8_t byte : more) out.push_back(byte);
}

// Builds the eight-byte ICMP header in network byte order, then `rest`. The checksum stays zero,
// which is wrong for these replies, yet the table expects Success for them: classification must
// not depend on it. Error messages pass zero for `id` and `seq` and put the quoted datagram in
// `rest`.
Bytes Icmp(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t seq,
           const Bytes& rest = {}) {
  Bytes out{type,
            code,
            0,
            0,
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq)};
  Append(out, rest);
  return out;
}

// An IPv4 header of `words` 32-bit words carrying ICMP, followed by `payload`.
Bytes Ipv4(const Bytes& payload, std::uint8_t words = 5, std::uint8_t protocol = 1) {
  Bytes out(static_cast<std::size_t>(words) * 4, 0);
  // Version 4 in the high nibble, header length in the low one: 7 words give 0x47 and a 28-byte
  // header, so the ICMP message starts at byte 28 instead of 20.
  out[0] = static_cast<std::uint8_t>(0x40 | words);
  out[9] = protocol;
  Append(out, payload);
  return out;
}

// A 20-byte IPv4 header whose length field claims `claimed_words` words.
Bytes Ipv4Claiming(std::uint8_t claimed_words, const Bytes& payload) {
  // The real header stays 20 bytes whatever is claimed. With an eight-byte message the datagram
  // has 28 bytes, so a claim of 15 words (60 bytes) points past its end, while 4 words (16 bytes)
  // is less than an IPv4 header can be.
  Bytes out(20, 0);
  out[0] = static_cast<std::uint8_t>(0x40 | claimed_words);
  out[9] = 1;
  Append(out, payload);
  return out;
}

// The IPv6 header has a fixed 40 bytes and names its payload in byte 6, where 58 is ICMPv6.
Bytes Ipv6(const Bytes& payload, std::uint8_t next_header = 58) {
  Bytes out(40, 0);
  out[0] = 0x60;
  out[6] = next_header;
  Append(out, payload);
  return out;
}

// One datagram and how it was received. `ip_header` says that the bytes start with an IPv4 header,
// `id` is empty when the identifier is not to be compared, and an empty `outcome` means the
// datagram must be ignored, so that waiting can go on.
struct ClassifyCase {
  const char* name;
  Bytes datagram;
  bool v6;
  bool ip_header;
  std::optional<std::uint16_t> id;
  std::optional<IcmpStatus> outcome;
};

TEST(IcmpClassifyTest, Table) {
  const Bytes payload(36, 0);
  const Bytes request_v4 = Icmp(8, 0, kId, kSeq);
  const Bytes request_v6 = Icmp(128, 0, kId, kSeq);
  // Errors are matched through the request they quote. In the first unreachable case the outer
  // IPv4 header takes bytes 0 to 19, the ICMP error 20 to 27, the quoted IPv4 header 28 to 47 and
  // the quoted request 48 to 55, so the identifier to compare is at 52 and the sequence number at
  // 54.
  const ClassifyCase cases[] = {
      {"raw v4 reply", Ipv4(Icmp(0, 0, kId, kSeq, payload)), false, true, kId, IcmpStatus::Success},
      {"raw v4 reply behind IP options", Ipv4(Icmp(0, 0, kId, kSeq), 7), false, true, kId,
       IcmpStatus::Success},
      {"reply of another identifier", Ipv4(Icmp(0, 0, kId + 1, kSeq)), false, true, kId,
       std::nullopt},
      {"reply to an earlier request", Ipv4(Icmp(0, 0, kId, kSeq - 1)), false, true, kId,
       std::nullopt},
      {"our own request on loopback", Ipv4(request_v4), false, true, kId, std::nullopt},
      {"reply with a non-zero code", Ipv4(Icmp(0, 1, kId, kSeq)), false, true, kId, std::nullopt},
      {"header length beyond the datagram", Ipv4Claiming(15, Icmp(0, 0, kId, kSeq)), false, true,
       kId, std::nullopt},
      {"header length below the minimum", Ipv4Claiming(4, Icmp(0, 0, kId, kSeq)), false, true, kId,
       std::nullopt},
      {"not IPv4",
       [] {
         Bytes b = Ipv4(Icmp(0, 0, kId, kSeq));
         // Changes just the version nibble to 6; the length nibble stays 5, so the version alone
         // must cause the rejection.
         b[0] = 0x65;
         return b;
       }(),
       false, true, kId, std::nullopt},
      {"not ICMP", Ipv4(Icmp(0, 0, kId, kSeq), 5, 17), false, true, kId, std::nullopt},
      {"shorter than an IPv4 header", Bytes{0x45, 0, 0}, false, true, kId, std::nullopt},
      {"ICMP header cut short", Ipv4(Bytes{0, 0, 0, 0, 0x12}), false, true, kId, std::nullopt},
      {"unreachable quoting our request", Ipv4(Icmp(3, 1, 0, 0, Ipv4(request_v4))), false, true,
       kId, IcmpStatus::Unreachable},
      {"port unreachable quoting our request", Ipv4(Icmp(3, 3, 0, 0, Ipv4(request_v4))), false,
       true, kId, IcmpStatus::Unreachable},
      {"time exceeded quoting our request", Ipv4(Icmp(11, 0, 0, 0, Ipv4(request_v4))), false, true,
       kId, IcmpStatus::Other},
      {"unreachable quoting another request",
       Ipv4(Icmp(3, 1, 0, 0, Ipv4(Icmp(8, 0, kId, kSeq + 1)))), false, true, kId, std::nullopt},
      {"unreachable quoting a reply", Ipv4(Icmp(3, 1, 0, 0, Ipv4(Icmp(0, 0, kId, kSeq)))), false,
       true, kId, std::nullopt},
      {"unreachable with a broken quoted header",
       Ipv4(Icmp(3, 1, 0, 0, Ipv4Claiming(14, request_v4))), false, true, kId, std::nullopt},
      {"unreachable quoting too little", Ipv4(Icmp(3, 1, 0, 0, Bytes(20, 0))), false, true, kId,
       std::nullopt},
      {"redirect", Ipv4(Icmp(5, 0, 0, 0, Ipv4(request_v4))), false, true, kId, std::nullopt},
      {"ping socket reply, identifier set by the kernel", Icmp(0, 0, 0x7777, kSeq, payload), false,
       false, std::nullopt, IcmpStatus::Success},
      {"ping socket reply to an earlier request", Icmp(0, 0, 0x7777, kSeq + 3), false, false,
       std::nullopt, std::nullopt},
      {"v6 reply", Icmp(129, 0, kId, kSeq, payload), true, false, kId, IcmpStatus::Success},
      {"v6 own request", request_v6, true, false, kId, std::nullopt},
      {"v6 reply of another identifier", Icmp(129, 0, 1, kSeq), true, false, kId, std::nullopt},
      {"v6 unreachable quoting our request", Icmp(1, 4, 0, 0, Ipv6(request_v6)), true, false, kId,
       IcmpStatus::Unreachable},
      {"v6 time exceeded quoting our request", Icmp(3, 0, 0, 0, Ipv6(request_v6)), true, false, kId,
       IcmpStatus::Other},
      {"v6 unreachable quoting another protocol", Icmp(1, 4, 0, 0, Ipv6(request_v6, 17)), true,
       false, kId, std::nullopt},
      {"v6 unreachable quoting a v4 request", Icmp(1, 4, 0, 0, Ipv4(request_v4)), true, false, kId,
       std::nullopt},
      {"v6 neighbour solicitation", Icmp(135, 0, 0, 0, Bytes(16, 0)), true, false, kId,
       std::nullopt},
      {"empty", Bytes{}, true, false, kId, std::nullopt},
  };
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(ClassifyIcmpDatagram(c.datagram, c.v6, c.ip_header, c.id, kSeq), c.outcome) << c.name;
  }
}

TEST(IcmpRequestTest, WritesTheHeaderPayloadAndAValidIpv4Checksum) {
  // Length 1 makes the packet odd-sized, and 1372 makes the payload counter wrap past 255.
  for (const std::size_t length : {0, 1, 16, 36, 1372}) {
    Bytes payload(length);
    std::iota(payload.begin(), payload.end(), std::uint8_t{7});
    // Filled with 0xff so that a type, code, identifier or sequence byte left unwritten fails the
    // comparisons below.
    Bytes out(8 + length, 0xff);
    WriteIcmpEchoRequest(out, false, kId, kSeq, payload);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ((Bytes{out.begin() + 4, out.begin() + 8}), (Bytes{0x12, 0x34, 0x01, 0x02}));
    EXPECT_EQ((Bytes{out.begin() + 8, out.end()}), payload);
    // The ones' complement sum over a packet with a correct checksum is all ones.
    std::uint32_t sum = 0;
    // Adds big-endian 16-bit words, padding an odd last byte with a zero low byte; the carries are
    // folded back afterwards. With no payload the words 0x0800, 0x1234 and 0x0102 add up to
    // 0x1b36, the checksum is its complement 0xe4c9, and together they give 0xffff.
    for (std::size_t i = 0; i < out.size(); i += 2) {
      sum += static_cast<std::uint32_t>(out[i] << 8) | (i + 1 < out.size() ? out[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << length << " bytes of payload";
  }
  // The ICMPv6 checksum also covers the IP addresses, which this call is not given, so the field
  // is expected to be zero.
  Bytes v6(8 + 4);
  WriteIcmpEchoRequest(v6, true, kId, kSeq, Bytes{1, 2, 3, 4});
  EXPECT_EQ(v6, (Bytes{128, 0, 0, 0, 0x12, 0x34, 0x01, 0x02, 1, 2, 3, 4}));
}

// ---- The platform sender against the kernel's own answers on loopback.

class PlatformIcmpSenderTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    target_ = asio::ip::make_address(GetParam());
    const bool v6 = target_.is_v6() && !target_.to_v6().is_v4_mapped();
    // GTEST_SKIP returns from SetUp, so the pool is not started and the test body does not run.
    if (!CanOpenIcmpSocket(v6)) GTEST_SKIP() << "no ICMP socket can be opened here";
    pool_.Run();
  }

  // Creates the sender inside the coroutine so that it gets the strand the coroutine was spawned
  // on. Requests go out one at a time through the same sender, and an exception from one ends the
  // whole run.
  asio::awaitable<std::vector<IcmpStatus>> PingAsync(int count, corvan::core::CancelToken token) {
    auto sender = CreatePlatformIcmpSender(co_await asio::this_coro::executor,
                                           corvan::core::SystemTimeSource::Instance());
    std::vector<IcmpStatus> outcomes;
    const Bytes payload(36, 0);
    for (int i = 0; i < count; ++i) {
      outcomes.push_back(
          co_await sender->SendAsync(target_, payload, std::chrono::milliseconds(2000), token));
    }
    co_return outcomes;
  }

  corvan::core::IoPool pool_{1};
  asio::ip::address target_;
};

TEST_P(PlatformIcmpSenderTest, LoopbackAnswersEveryRequest) {
  const auto outcomes =
      corvan::core::Spawn(pool_.MakeStrand(), PingAsync(3, corvan::core::CancelToken::None()))
          .Get();
  EXPECT_EQ(outcomes, std::vector<IcmpStatus>(3, IcmpStatus::Success));
}

// The token is cancelled before the coroutine is spawned, so a quick loopback reply cannot decide
// the result. The exception reaches the test thread through Get().
TEST_P(PlatformIcmpSenderTest, ACancelledRequestFailsAsCancelled) {
  corvan::core::CancelSource stop;
  stop.Cancel();
  auto task = corvan::core::Spawn(pool_.MakeStrand(), PingAsync(1, stop.Token()));
  EXPECT_THROW(task.Get(), corvan::core::OperationCanceled);
}

// The mapped address checks that a target in IPv6 form is still pinged over IPv4.
INSTANTIATE_TEST_SUITE_P(Loopback, PlatformIcmpSenderTest,
                         ::testing::Values("127.0.0.1", "::1", "::ffff:127.0.0.1"));

}  // namespace
}  // namespace tessal::measurement
