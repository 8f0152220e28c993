/*
 * Checks the byte layouts used on a TCP connection: an authenticated hello of 47 bytes, an echo
 * record with a 12-byte head, and messages with a variable-length size in front. Writers are
 * compared with known bytes and must throw on short buffers without touching them. Readers take
 * whatever has arrived and answer with a message, a request for more bytes or an error, so the
 * message tests feed them partial, joined and malformed input.
 */
#include "tessal/protocol/tcp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/protocol/byte_test_util.h"

namespace tessal::protocol {
namespace {

using test_support::Bytes;
using test_support::CountingKey;
using test_support::Hex;

// Copies the encoded length into a vector, because the prefix object that holds the bytes ends
// with this function.
Bytes Prefix(std::uint64_t length) {
  const MessagePrefix prefix = TcpWire::EncodeMessagePrefix(length);
  return Bytes(prefix.Bytes().begin(), prefix.Bytes().end());
}

TEST(TcpWireHelloTest, WritesTheKnownHello) {
  SessionMac mac(CountingKey());
  Bytes hello(47);
  const std::array<std::uint8_t, 16> nonce{};
  // The hello begins with 53 54 01, then carries the first number in eight bytes and the second in
  // four, both lowest byte first. The nonce fills offsets 15 to 30 and the tag offsets 31 to 46.
  TcpWire::WriteHello(hello, 0x0102030405060708, 7, nonce, mac);
  EXPECT_EQ(hello, Hex("53540108070605040302010700000000000000000000000000000000000000ba97f84a"
                       "017d3fd6a90018d0544bb738"));
}

TEST(TcpWireHelloTest, LeavesBytesAfterTheHelloAndUsesOnly16NonceBytes) {
  SessionMac mac(CountingKey());
  // Thirteen bytes more than a hello needs, filled with a marker that shows any write past the
  // end.
  Bytes destination(60, 0xCC);
  Bytes nonce(20);
  // Rising values from 100 make each nonce byte distinct, so a shifted copy would not match. Only
  // the first 16 of the 20 may be used, as the tag starts right behind them.
  std::iota(nonce.begin(), nonce.end(), std::uint8_t{100});
  TcpWire::WriteHello(destination, 1, 2, nonce, mac);
  EXPECT_TRUE(
      std::all_of(destination.begin() + 47, destination.end(), [](auto b) { return b == 0xCC; }));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.begin() + 16, destination.begin() + 15));
  // The tag is that of the first 31 bytes.
  EXPECT_TRUE(mac.Check(std::span(destination).first(31),
                        std::span<const std::uint8_t>(destination).subspan(31).first<16>()));
}

TEST(TcpWireHelloTest, RefusesShortDestinationsAndNonces) {
  SessionMac mac(CountingKey());
  // One byte short of a hello. The marker must survive, which means the size is checked before the
  // first write.
  Bytes short_destination(46, 0xCC);
  const std::array<std::uint8_t, 16> nonce{};
  EXPECT_THROW(TcpWire::WriteHello(short_destination, 1, 2, nonce, mac), std::out_of_range);
  EXPECT_TRUE(std::all_of(short_destination.begin(), short_destination.end(),
                          [](auto b) { return b == 0xCC; }));
  // This destination is large enough, so the 15-byte nonce is the sole reason to refuse.
  Bytes destination(47, 0xCC);
  EXPECT_THROW(TcpWire::WriteHello(destination, 1, 2, std::span(nonce).first(15), mac),
               std::out_of_range);
  EXPECT_TRUE(
      std::all_of(destination.begin(), destination.end(), [](auto b) { return b == 0xCC; }));
}

TEST(TcpWireHelloTest, NoncesMakeHellosDifferAndEveryCoveredByteMovesTheTag) {
  SessionMac mac(CountingKey());
  Bytes first(47), second(47);
  std::array<std::uint8_t, 16> nonce_a{}, nonce_b{};
  nonce_a.fill(0x01);
  nonce_b.fill(0x02);
  TcpWire::WriteHello(first, 9, 9, nonce_a, mac);
  TcpWire::WriteHello(second, 9, 9, nonce_b, mac);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 15, second.begin()));
  // The nonces differ in each byte by design, but that the two tags also differ at each position
  // holds for this key and these inputs only. Unrelated tags agree at a given position about once
  // in 256, so changing the inputs can make this line fail.
  for (std::size_t i = 15; i < 47; ++i) EXPECT_NE(first[i], second[i]) << "byte " << i;

  for (std::size_t i = 0; i < 31; ++i) {
    // The tag stays as it was while one of the 31 bytes it covers changes, so the check has to
    // fail each time.
    Bytes changed = first;
    changed[i] ^= 0x01;
    EXPECT_FALSE(mac.Check(std::span(changed).first(31),
                           std::span<const std::uint8_t>(changed).subspan(31).first<16>()))
        << "byte " << i;
  }
}

TEST(TcpWireEchoTest, WriteZeroesTheRestAndReadsBack) {
  Bytes buffer(64, 0x5A);
  // The sequence number takes four bytes and the timestamp eight, lowest first; -2 becomes fe ff
  // ff ff. The filler has to be overwritten with zeros up to the end of the buffer.
  TcpWire::WriteEcho(buffer, -2, 0x0102030405060708);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), Hex("feffffff0807060504030201"));
  EXPECT_TRUE(std::all_of(buffer.begin() + 12, buffer.end(), [](auto b) { return b == 0; }));
  std::int32_t seq = 0;
  std::int64_t timestamp = 0;
  EXPECT_TRUE(TcpWire::TryReadEcho(buffer, seq, timestamp));
  EXPECT_EQ(seq, -2);
  EXPECT_EQ(timestamp, 0x0102030405060708);
  EXPECT_TRUE(TcpWire::TryReadEcho(std::span(buffer).first(12), seq, timestamp));
  // A failed read sets both outputs to 0, so a caller cannot count on earlier values surviving it.
  EXPECT_FALSE(TcpWire::TryReadEcho(std::span(buffer).first(11), seq, timestamp));
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(timestamp, 0);
}

TEST(TcpWireEchoTest, RefusesShortDestinations) {
  // One byte below the 12 that the numbers need.
  Bytes buffer(11, 0x5A);
  EXPECT_THROW(TcpWire::WriteEcho(buffer, 1, 2), std::out_of_range);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0x5A; }));
}

TEST(TcpWireMessageTest, PrefixesHaveTheirByteForm) {
  EXPECT_EQ(Prefix(0), Hex("00"));
  // 300 is 2 * 128 + 44: the low group 44 is sent first with the high bit set, ac, followed by 02.
  EXPECT_EQ(Prefix(300), Hex("ac02"));
  EXPECT_EQ(Prefix(1048576), Hex("808040"));
  // The writer sets no upper limit on the length; the 1 MiB limit belongs to the reader.
  EXPECT_EQ(Prefix(~std::uint64_t{0}), Hex("ffffffffffffffffff01"));
}

// The source has to hold the length prefix and nothing after it, because its size is also the
// expected prefix size.
struct ReadCase {
  std::string what;
  Bytes source;
  WireReadStatus status;
  std::uint64_t length;  // with Message
};

TEST(TcpWireMessageTest, ReadsLengthPrefixes) {
  // The limit of 1 MiB is inclusive: 1048576 is read and 1048577 is an error. Nine bytes carry 63
  // bits, so the tenth may add just one more. A tenth byte of 01 gives 2^63, which is over the
  // limit, and 02 would need a 65th bit; dropping that bit would turn the length into a valid 0.
  const std::vector<ReadCase> cases = {
      {"empty source", {}, WireReadStatus::NeedMoreBytes, 0},
      {"0", Hex("00"), WireReadStatus::Message, 0},
      {"redundant continuation for 0", Hex("8000"), WireReadStatus::Message, 0},
      {"300", Hex("ac02"), WireReadStatus::Message, 300},
      {"continuation pending", Hex("ac"), WireReadStatus::NeedMoreBytes, 0},
      {"1 MiB", Hex("808040"), WireReadStatus::Message, 1048576},
      {"1 MiB + 1", Hex("818040"), WireReadStatus::Error, 0},
      {"nine continuation bytes: still a correct beginning", Hex("808080808080808080"),
       WireReadStatus::NeedMoreBytes, 0},
      {"ten bytes all with the high bit set", Hex("80808080808080808080"), WireReadStatus::Error,
       0},
      {"ten bytes ending in 00: a redundant 0", Hex("80808080808080808000"),
       WireReadStatus::Message, 0},
      {"tenth byte 02: beyond 64 bits, never read as 0", Hex("80808080808080808002"),
       WireReadStatus::Error, 0},
      {"tenth byte 7f", Hex("8080808080808080807f"), WireReadStatus::Error, 0},
      {"tenth byte 01: 2^63", Hex("80808080808080808001"), WireReadStatus::Error, 0},
      {"all 64 bits set", Hex("ffffffffffffffffff01"), WireReadStatus::Error, 0},
  };
  for (const auto& c : cases) {
    const MessageLength length = TcpWire::ReadMessageLength(c.source);
    EXPECT_EQ(length.status, c.status) << c.what;
    if (c.status == WireReadStatus::Message) {
      EXPECT_EQ(length.length, c.length) << c.what;
      EXPECT_EQ(length.prefix_size, c.source.size()) << c.what;
    }
    // A whole-message read agrees wherever the payload is not missing.
    const MessageRead message = TcpWire::ReadMessage(c.source);
    // The sources carry no payload, so only a zero length is already a complete message. The cases
    // of 300 bytes and 1 MiB match neither branch, as their payload is still to come.
    if (c.status == WireReadStatus::Message && c.length == 0) {
      EXPECT_EQ(message.status, WireReadStatus::Message) << c.what;
      EXPECT_TRUE(message.payload.empty()) << c.what;
      EXPECT_EQ(message.consumed, c.source.size()) << c.what;
    } else if (c.status != WireReadStatus::Message) {
      EXPECT_EQ(message.status, c.status) << c.what;
    }
  }
}

TEST(TcpWireMessageTest, ReadsA1MiBMessageWholeAndWaitsForItsBytes) {
  Bytes stream = Prefix(1048576);
  // Multiplying by 7 modulo 256 repeats only after 256 bytes, so a payload taken from a slightly
  // wrong offset would not match.
  for (std::size_t i = 0; i < 1048576; ++i) stream.push_back(static_cast<std::uint8_t>(i * 7));
  const MessageRead partial = TcpWire::ReadMessage(std::span(stream).first(stream.size() - 1));
  EXPECT_EQ(partial.status, WireReadStatus::NeedMoreBytes);
  // The needed size counts the whole message with its prefix, 3 + 1048576 bytes, not the one byte
  // that is missing.
  EXPECT_EQ(partial.needed, stream.size());
  const MessageRead whole = TcpWire::ReadMessage(stream);
  ASSERT_EQ(whole.status, WireReadStatus::Message);
  EXPECT_EQ(whole.consumed, stream.size());
  ASSERT_EQ(whole.payload.size(), 1048576u);
  EXPECT_TRUE(std::equal(whole.payload.begin(), whole.payload.end(), stream.begin() + 3));
}

TEST(TcpWireMessageTest, ReadsBackToBackMessagesAndTruncatedOnes) {
  // Three messages (0, 5 and 300 bytes) and the start of a fourth.
  Bytes stream;
  const std::vector<std::size_t> sizes = {0, 5, 300};
  for (const std::size_t size : sizes) {
    const Bytes prefix = Prefix(size);
    stream.insert(stream.end(), prefix.begin(), prefix.end());
    // The first payload byte is the size modulo 256, 44 for the 300-byte message, which ties each
    // payload to its own message in the check below.
    for (std::size_t i = 0; i < size; ++i) stream.push_back(static_cast<std::uint8_t>(size + i));
  }
  const Bytes tail = {0x05, 0x01, 0x02, 0x03};  // a 5-byte message with 3 payload bytes
  stream.insert(stream.end(), tail.begin(), tail.end());

  std::span<const std::uint8_t> rest(stream);
  for (const std::size_t size : sizes) {
    const MessageRead message = TcpWire::ReadMessage(rest);
    ASSERT_EQ(message.status, WireReadStatus::Message);
    ASSERT_EQ(message.payload.size(), size);
    if (size > 0) {
      EXPECT_EQ(message.payload[0], static_cast<std::uint8_t>(size));
    }
    // The consumed count includes the prefix, so even the empty message moves the view on by one
    // byte.
    rest = rest.subspan(message.consumed);
  }
  const MessageRead truncated = TcpWire::ReadMessage(rest);
  EXPECT_EQ(truncated.status, WireReadStatus::NeedMoreBytes);
  // One prefix byte plus five of payload, counted from the start of this message and not from the
  // start of the stream.
  EXPECT_EQ(truncated.needed, 6u);
}

TEST(TcpWireMessageTest, ByteByByteArrivalGivesTheSameMessage) {
  Bytes stream = Prefix(300);
  stream.resize(stream.size() + 300, 0x42);
  // Covers the lengths 0 to 301 of a 302-byte message. With fewer than two bytes the length itself
  // is unknown; after that only the payload is short, and the answer must be the same.
  for (std::size_t n = 0; n < stream.size(); ++n) {
    ASSERT_EQ(TcpWire::ReadMessage(std::span(stream).first(n)).status,
              WireReadStatus::NeedMoreBytes)
        << n;
  }
  EXPECT_EQ(TcpWire::ReadMessage(stream).status, WireReadStatus::Message);
}

}  // namespace
}  // namespace tessal::protocol
