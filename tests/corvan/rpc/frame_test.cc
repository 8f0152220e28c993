/*
 * Checks the five-byte header that goes with an RPC payload and the shared byte buffer that holds
 * such payloads. The encoding checks and the decoding table use the same four valid byte patterns,
 * so a layout change on one side alone shows up as a mismatch. An oversized length makes the
 * encoder throw, while the decoder answers a bad header with an empty optional.
 */
#include "corvan/rpc/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvan/core/errors.h"

namespace corvan::rpc {
namespace {

// 8 * 1024 * 1024 is 0x00800000, so its little-endian bytes are 00 00 80 00, and one more turns
// the first byte into 01.
constexpr std::uint32_t kMaxFrame = 8 * 1024 * 1024;

TEST(FrameHeaderTest, EncodesLengthLittleEndianThenKind) {
  // 300 is 1 * 256 + 44, so 0x2C comes first and 0x01 second.
  EXPECT_EQ(EncodeFrameHeader(FrameKind::Text, 300, kMaxFrame),
            (FrameHeaderBytes{0x2C, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(EncodeFrameHeader(FrameKind::Binary, 17, kMaxFrame),
            (FrameHeaderBytes{0x11, 0x00, 0x00, 0x00, 0x01}));
  // The maximum is inclusive: a payload of exactly that length still encodes.
  EXPECT_EQ(EncodeFrameHeader(FrameKind::Binary, kMaxFrame, kMaxFrame),
            (FrameHeaderBytes{0x00, 0x00, 0x80, 0x00, 0x01}));
  EXPECT_EQ(EncodeFrameHeader(FrameKind::Text, 0, kMaxFrame), (FrameHeaderBytes{0, 0, 0, 0, 0}));
}

TEST(FrameHeaderTest, RefusesToEncodeAPayloadAboveTheMaximum) {
  try {
    EncodeFrameHeader(FrameKind::Text, kMaxFrame + 1, kMaxFrame);
    // Without this the test would pass silently if nothing were thrown.
    FAIL() << "no failure";
  } catch (const core::InvalidOperation& error) {
    EXPECT_STREQ(error.what(), "frame exceeds the maximum size");
  }
}

TEST(FrameHeaderTest, DecodesValidHeadersAndRefusesFormatViolations) {
  struct Case {
    FrameHeaderBytes bytes;
    std::optional<FrameHeader> expected;
  };
  const std::vector<Case> cases = {
      {{0x2C, 0x01, 0x00, 0x00, 0x00}, FrameHeader{FrameKind::Text, 300}},
      {{0x11, 0x00, 0x00, 0x00, 0x01}, FrameHeader{FrameKind::Binary, 17}},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, FrameHeader{FrameKind::Text, 0}},
      {{0x00, 0x00, 0x80, 0x00, 0x01}, FrameHeader{FrameKind::Binary, kMaxFrame}},
      {{0x01, 0x00, 0x80, 0x00, 0x00}, std::nullopt},  // one byte above the maximum
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x00}, std::nullopt},  // above 2^31: never read as negative
      {{0x00, 0x00, 0x00, 0x80, 0x01}, std::nullopt},
      {{0x05, 0x00, 0x00, 0x00, 0x02}, std::nullopt},  // kind 2
      {{0x05, 0x00, 0x00, 0x00, 0xFF}, std::nullopt},  // kind 255
  };
  for (const Case& c : cases) {
    // The conversion to int makes a failure print numbers instead of raw characters.
    EXPECT_EQ(DecodeFrameHeader(c.bytes, kMaxFrame), c.expected)
        << int{c.bytes[0]} << " " << int{c.bytes[3]} << " kind " << int{c.bytes[4]};
  }
}

TEST(SharedBytesTest, SharesTheBytesOfItsSourceWithoutCopying) {
  std::vector<std::uint8_t> source = {1, 2, 3};
  // Taken before the move, because source no longer owns the storage afterwards. Equal addresses
  // prove that nothing was copied.
  const std::uint8_t* original = source.data();
  SharedBytes bytes(std::move(source));
  EXPECT_EQ(bytes.data(), original);
  SharedBytes copy = bytes;
  EXPECT_EQ(copy.data(), original);
  bytes = SharedBytes();
  // The copy keeps the bytes alive after the first holder let go.
  EXPECT_EQ(copy.Span().size(), 3u);
  EXPECT_EQ(copy.Span()[2], 3);
}

TEST(SharedBytesTest, ComparesByContent) {
  EXPECT_EQ(SharedBytes(std::string("abc")),
            SharedBytes::CopyOf(std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_NE(SharedBytes(std::string("abc")), SharedBytes(std::string("abd")));
  EXPECT_EQ(SharedBytes(), SharedBytes(std::string()));
  EXPECT_EQ(RpcFrame::FromText("{}").data.AsText(), "{}");
  // The payload bytes are equal here, so the frames differ by kind alone.
  EXPECT_NE(RpcFrame::FromText("{}"), RpcFrame::FromBinary(SharedBytes(std::string("{}"))));
}

TEST(SharedBytesTest, AllocatesAWritableBufferOfExactlyTheSize) {
  auto [bytes, writable] = SharedBytes::AllocateForOverwrite(4);
  ASSERT_EQ(writable.size(), 4u);
  // The writable view and bytes refer to the same storage, so values written here, 10 to 13, are
  // seen through bytes afterwards.
  for (std::size_t i = 0; i < 4; ++i) writable[i] = static_cast<std::uint8_t>(i + 10);
  EXPECT_EQ(bytes, SharedBytes::CopyOf(std::vector<std::uint8_t>{10, 11, 12, 13}));
  auto [empty, none] = SharedBytes::AllocateForOverwrite(0);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace corvan::rpc
