/*
 * Checks the byte layout of a UDP packet and the tag that protects it. The packet tests send a
 * header through UdpPacket::Write, alter the bytes or the size, and then ask TryParse and Verify,
 * which answer separate questions: TryParse judges size and header without a key, Verify judges
 * the tag under a SessionMac. A packet edited after Write needs Sign again before it verifies. The
 * SessionMac tests compare the tag with OpenSSL's HMAC and cover key length, moves and use from
 * several threads.
 */
#include "tessal/protocol/udp_packet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/protocol/byte_test_util.h"

namespace tessal::protocol {
namespace {

using test_support::Bytes;
using test_support::CountingKey;
using test_support::Hex;

// The eight bytes of session_id all differ, so a wrong byte order cannot go unnoticed in the
// expected packets.
UdpPacketHeader SampleHeader() {
  return UdpPacketHeader{
      .type = 1, .session_id = 0x0102030405060708, .stream_id = 7, .seq = 1, .sent_us = 1000};
}

class UdpPacketTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test inherits a context that another one
  // has used.
  SessionMac mac_{CountingKey(0)};
};

TEST_F(UdpPacketTest, WritesTheKnownRequestAndReply) {
  // 44 bytes is the smallest packet: a 28-byte header directly followed by the 16-byte tag.
  // Numbers go low byte first, so sent_us 1000 (0x3e8) is written as e803000000000000.
  Bytes packet(44);
  UdpPacket::Write(packet, SampleHeader(), mac_);
  EXPECT_EQ(packet, Hex("5354010108070605040302010700000001000000e8030000000000006974357e786f6f"
                        "9dd1358089b25eb8d1"));
  // The type is byte 3 and the tag covers it, so Sign has to run after the edit. Before the tag,
  // the two expected packets differ in that byte alone.
  packet[3] = UdpPacket::kTypeEchoReply;
  UdpPacket::Sign(packet, mac_);
  EXPECT_EQ(packet, Hex("5354010208070605040302010700000001000000e803000000000000ecc314fb688b12"
                        "0f994c97c644709c45"));
}

TEST_F(UdpPacketTest, WriteRefusesSizesOutsideTheRangeAndLeavesTheBufferAlone) {
  // 43 and 1473 lie one byte outside the two limits.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{16}, std::size_t{43}, std::size_t{1473}, std::size_t{4096}}) {
    Bytes buffer(size, 0xAB);
    try {
      UdpPacket::Write(buffer, SampleHeader(), mac_);
      ADD_FAILURE() << "size " << size << " was accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "packet size must be between 44 and 1472 bytes");
    }
    // The 0xAB pattern survives only if Write checks the size before it stores its first byte.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0xAB; }))
        << "size " << size;
    EXPECT_THROW(UdpPacket::Sign(buffer, mac_), std::out_of_range) << "size " << size;
  }
}

TEST_F(UdpPacketTest, WriteZeroesTheFillingBetweenHeaderAndTag) {
  for (const std::size_t size :
       {std::size_t{44}, std::size_t{45}, std::size_t{64}, std::size_t{1472}}) {
    // Write has to clear the filling itself: any byte it skipped would still hold 0xEE.
    Bytes packet(size, 0xEE);
    UdpPacket::Write(packet, SampleHeader(), mac_);
    const auto filling_begin = packet.begin() + UdpPacket::kHeaderSize;
    const auto filling_end = packet.end() - UdpPacket::kTagSize;
    // The filling is what 28 header bytes and 16 tag bytes leave over: none at 44, 20 bytes at 64,
    // 1428 at 1472.
    EXPECT_EQ(filling_end - filling_begin, static_cast<std::ptrdiff_t>(size - 44));
    EXPECT_TRUE(std::all_of(filling_begin, filling_end, [](auto b) { return b == 0; }))
        << "size " << size;
    EXPECT_TRUE(UdpPacket::Verify(packet, mac_));
    UdpPacketHeader parsed;
    ASSERT_TRUE(UdpPacket::TryParse(packet, parsed));
    EXPECT_EQ(parsed, SampleHeader());
  }
}

TEST_F(UdpPacketTest, WriteKeepsTheTypeByteUnchecked) {
  Bytes packet(44);
  UdpPacketHeader header = SampleHeader();
  // Write signs a type that TryParse refuses, and the tag still verifies. A good tag therefore
  // does not prove a known type, and a receiver needs both calls.
  header.type = 200;
  UdpPacket::Write(packet, header, mac_);
  EXPECT_EQ(packet[3], 200);
  UdpPacketHeader parsed;
  EXPECT_FALSE(UdpPacket::TryParse(packet, parsed));
  EXPECT_TRUE(UdpPacket::Verify(packet, mac_));
}

TEST_F(UdpPacketTest, FieldsRoundTripAtTheirFullWidth) {
  // The top bit is set in every multi-byte field and sent_us is negative, so a field that is cut
  // short or wrongly sign-extended comes back different.
  const UdpPacketHeader header{.type = 3,
                               .session_id = 0xFFEEDDCCBBAA9988,
                               .stream_id = 0xFFFFFFFF,
                               .seq = 0x80000001,
                               .sent_us = -1234567890123};
  Bytes packet(200);
  UdpPacket::Write(packet, header, mac_);
  UdpPacketHeader parsed;
  ASSERT_TRUE(UdpPacket::TryParse(packet, parsed));
  EXPECT_EQ(parsed, header);
}

struct ParseCase {
  std::string what;
  std::size_t size;
  std::size_t byte;  // index of the byte to change, or npos
  // Stored at index byte, except for bytes 0 and 63, which the loop swaps or flips instead.
  std::uint8_t value;
  bool accepted;
};

TEST_F(UdpPacketTest, TryParseChecksSizeMagicVersionAndTypeOnly) {
  // The largest size_t can't be an index into a packet, so it marks the cases that change no byte.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // In a 64-byte packet the filling is bytes 28 to 47 and the tag bytes 48 to 63. Bytes 30 and 63
  // may thus be wrong and still be accepted, since TryParse is given no key to check them with.
  const std::vector<ParseCase> cases = {
      {"smallest packet", 44, kNone, 0, true},
      {"largest packet", 1472, kNone, 0, true},
      {"43 bytes", 43, kNone, 0, false},
      {"1473 bytes", 1473, kNone, 0, false},
      {"magic bytes swapped", 64, 0, 0x54, false},
      {"second magic byte wrong", 64, 1, 0x53, false},
      {"version 2", 64, 2, 2, false},
      {"version 0", 64, 2, 0, false},
      {"type 0", 64, 3, 0, false},
      {"type 1", 64, 3, 1, true},
      {"type 2", 64, 3, 2, true},
      {"type 3", 64, 3, 3, true},
      {"type 4", 64, 3, 4, false},
      {"wrong tag", 64, 63, 0x00, true},
      {"non-zero filling", 64, 30, 0x01, true},
  };
  for (const auto& c : cases) {
    // Sizes Write refuses are made by trimming or extending a valid packet.
    Bytes packet(std::clamp<std::size_t>(c.size, 44, 1472));
    UdpPacket::Write(packet, SampleHeader(), mac_);
    packet.resize(c.size, 0);
    if (c.byte != kNone) {
      // Swapping keeps both magic values but in the wrong order. The last tag byte is inverted
      // rather than set, because a fixed value could happen to equal the right one.
      if (c.byte == 0)
        std::swap(packet[0], packet[1]);
      else if (c.byte == 63)
        packet[c.byte] ^= 0xFF;
      else
        packet[c.byte] = c.value;
    }
    // Starts with non-default values, so a refused packet passes only if TryParse resets the
    // header instead of leaving it as it was.
    UdpPacketHeader parsed{.type = 9, .session_id = 9, .stream_id = 9, .seq = 9, .sent_us = 9};
    EXPECT_EQ(UdpPacket::TryParse(packet, parsed), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(parsed, UdpPacketHeader{}) << c.what;
    } else {
      EXPECT_EQ(parsed.session_id, SampleHeader().session_id) << c.what;
      EXPECT_EQ(parsed.sent_us, SampleHeader().sent_us) << c.what;
    }
  }
}

TEST_F(UdpPacketTest, VerifyFailsAfterAnySingleByteChanges) {
  for (const std::size_t size : {std::size_t{44}, std::size_t{100}}) {
    Bytes packet(size);
    UdpPacket::Write(packet, SampleHeader(), mac_);
    // Shows that the untouched packet verifies, so each failure below comes from the flipped bit.
    ASSERT_TRUE(UdpPacket::Verify(packet, mac_));
    // Walks through header, filling and tag. The 44-byte packet has no filling, while the 100-byte
    // one has 56 bytes of it.
    for (std::size_t i = 0; i < size; ++i) {
      Bytes changed = packet;
      changed[i] ^= 0x01;
      EXPECT_FALSE(UdpPacket::Verify(changed, mac_)) << "size " << size << " byte " << i;
    }
  }
}

TEST_F(UdpPacketTest, VerifyFailsUnderAnotherKeyAndForShortDatagrams) {
  Bytes packet(64);
  UdpPacket::Write(packet, SampleHeader(), mac_);
  SessionMac other(CountingKey(1));
  EXPECT_FALSE(UdpPacket::Verify(packet, other));
  // Unlike Write and Sign, which throw on a bad size, Verify answers false, even for an empty
  // span.
  EXPECT_FALSE(UdpPacket::Verify(std::span(packet).first(43), mac_));
  EXPECT_FALSE(UdpPacket::Verify(std::span(packet).first(16), mac_));
  EXPECT_FALSE(UdpPacket::Verify({}, mac_));
}

TEST_F(UdpPacketTest, RequestTurnedIntoReplyParsesTheSameAndVerifies) {
  Bytes request(300);
  UdpPacket::Write(request, SampleHeader(), mac_);
  Bytes reply = request;
  reply[3] = UdpPacket::kTypeEchoReply;
  // The copied tag still belongs to the request, so the reply would not verify without this call.
  UdpPacket::Sign(reply, mac_);
  UdpPacketHeader parsed;
  ASSERT_TRUE(UdpPacket::TryParse(reply, parsed));
  UdpPacketHeader expected = SampleHeader();
  expected.type = UdpPacket::kTypeEchoReply;
  EXPECT_EQ(parsed, expected);
  EXPECT_TRUE(UdpPacket::Verify(reply, mac_));
  // Only the type byte and the tag differ from the request.
  for (std::size_t i = 0; i < reply.size() - UdpPacket::kTagSize; ++i) {
    if (i != 3) {
      EXPECT_EQ(reply[i], request[i]) << "byte " << i;
    }
  }
}

// The tag is the first half of standard HMAC-SHA256, whatever the length of the data (within one
// hash block, exactly one, across several).
TEST(SessionMacTest, TagIsTruncatedStandardHmacSha256) {
  const auto key = CountingKey(7);
  SessionMac mac(key);
  // 55 and 56 stand on either side of the point where SHA-256 padding needs another block. 28 is a
  // header without filling, and 1456 is the largest packet less its tag.
  for (const std::size_t size : {0u, 1u, 28u, 55u, 56u, 64u, 65u, 128u, 1456u}) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 5);
    std::array<std::uint8_t, 32> reference{};
    unsigned int reference_size = 0;
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), size,
                   reference.data(), &reference_size),
              nullptr);
    std::array<std::uint8_t, SessionMac::kTagSize> tag{};
    mac.Compute(data, tag);
    // The range ends with the tag, so only the first 16 of the 32 reference bytes are compared.
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), reference.begin())) << size;
    EXPECT_TRUE(mac.Check(data, tag)) << size;
    // Flips one bit in the last byte, which a comparison that stopped early would miss.
    tag[15] ^= 1;
    EXPECT_FALSE(mac.Check(data, tag)) << size;
  }
}

TEST(SessionMacTest, RefusesKeysThatAreNot32Bytes) {
  // HMAC itself takes keys of any length, so this limit is SessionMac's own rule, with 31 and 33
  // as its nearest misses.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{16}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
    const Bytes key(size, 0x11);
    try {
      SessionMac mac(key);
      ADD_FAILURE() << "a key of " << size << " bytes was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "data session key must be 32 bytes");
    }
  }
}

TEST(SessionMacTest, MovedContextKeepsItsKey) {
  SessionMac first(CountingKey(0));
  SessionMac moved(std::move(first));
  Bytes packet(44);
  UdpPacket::Write(packet, SampleHeader(), moved);
  // Built separately from the same key, so it accepts the packet only if the move carried the key
  // along.
  SessionMac fresh(CountingKey(0));
  EXPECT_TRUE(UdpPacket::Verify(packet, fresh));
  // Starts under a different key, so the check below passes only if move assignment replaces it.
  SessionMac assigned(CountingKey(5));
  assigned = std::move(moved);
  EXPECT_TRUE(UdpPacket::Verify(packet, assigned));
}

// One context per thread, all made from the one algorithm fetched for the process.
TEST(SessionMacTest, ContextsOnSeveralThreadsAtOnce) {
  // Each thread writes its own int. A vector<bool> packs its elements into shared words, and
  // writing neighbours from several threads would be a data race.
  std::vector<int> verified(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < verified.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&verified, t] {
      SessionMac mac(CountingKey(static_cast<std::uint8_t>(t)));
      Bytes packet(100);
      bool all = true;
      for (int i = 0; i < 200; ++i) {
        UdpPacket::Write(packet, SampleHeader(), mac);
        all = all && UdpPacket::Verify(packet, mac);
      }
      verified[t] = all ? 1 : 0;
    });
  }
  // Joining makes the results visible here and ends every use of verified before it is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(verified, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace tessal::protocol
