/*
 * Runs one table of values through both encoding entry points, the one that fills a fixed buffer
 * and returns a length and the one that appends to a vector, then pins what a too-small buffer
 * holds after the failure.
 */
#include "corvan/core/varint.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace corvan::core {
namespace {

struct VarintCase {
  std::uint64_t value;
  std::vector<std::uint8_t> bytes;
};

TEST(VarintTest, EncodesKnownValues) {
  // Seven bits go into a byte, low group first, with 0x80 set while more follow: 300 is 2 * 128 +
  // 44, so 0x2C becomes 0xAC and 0x02 ends it. The 64-bit maximum fills nine such groups and
  // leaves one bit for a tenth byte.
  const std::vector<VarintCase> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, Varint::kMaxBytes> buffer{};
    const int n = Varint::Encode(buffer, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), c.bytes) << c.value;

    // The leading 0xEE shows that Write appends and keeps what the vector already held.
    std::vector<std::uint8_t> appended = {0xEE};
    Varint::Write(appended, c.value);
    std::vector<std::uint8_t> expected = {0xEE};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(appended, expected) << c.value;
  }
}

TEST(VarintTest, ShortBufferFailsAfterWritingWhatFits) {
  std::array<std::uint8_t, 1> buffer{};
  // 128 needs two bytes, so the first is stored before the second finds no room.
  EXPECT_THROW(Varint::Encode(buffer, 128), std::out_of_range);
  EXPECT_EQ(buffer[0], 0x80);

  std::span<std::uint8_t> empty;
  EXPECT_THROW(Varint::Encode(empty, 0), std::out_of_range);
}

}  // namespace
}  // namespace corvan::core
