/*
 * Checks the CRC-32C code against published values and checks its two implementations against each
 * other. The table version runs everywhere and serves as the reference; the hardware version is
 * called only after HardwareAvailable has said yes.
 */
#include "tessal/protocol/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace tessal::protocol {
namespace {

// Views the characters without copying them, so the text must outlive the span. For a literal the
// terminating zero is not included.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32cTest, MatchesTheCheckValueOnEveryPath) {
  EXPECT_EQ(Crc32c::ComputeTable(Bytes("123456789")), 0xE3069283u);
  EXPECT_EQ(Crc32c::Compute(Bytes("123456789")), 0xE3069283u);
  if (Crc32c::HardwareAvailable()) {
    EXPECT_EQ(Crc32c::ComputeHardware(Bytes("123456789")), 0xE3069283u);
  }
}

TEST(Crc32cTest, EmptyInputGivesZero) {
  EXPECT_EQ(Crc32c::ComputeTable({}), 0u);
  EXPECT_EQ(Crc32c::Compute({}), 0u);
}

TEST(Crc32cTest, KnownVectors) {
  // 32 zero bytes and 32 bytes 0xFF (the iSCSI test patterns).
  EXPECT_EQ(Crc32c::Compute(std::vector<std::uint8_t>(32, 0x00)), 0x8A9136AAu);
  EXPECT_EQ(Crc32c::Compute(std::vector<std::uint8_t>(32, 0xFF)), 0x62A8AB43u);
}

TEST(Crc32cTest, HardwareAndTableAgreeOnRandomBuffers) {
  if (!Crc32c::HardwareAvailable()) GTEST_SKIP() << "no CRC32 instruction on this processor";
  // The fixed seed gives the same buffers on each run, so a failure can be repeated.
  std::mt19937_64 random(20240601);
  for (std::size_t size = 0; size < 300; ++size) {
    std::vector<std::uint8_t> buffer(size);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
    // Unaligned starts as well as aligned ones.
    for (std::size_t offset = 0; offset < std::min<std::size_t>(size, 9); ++offset) {
      const std::span<const std::uint8_t> part(buffer.data() + offset, size - offset);
      ASSERT_EQ(Crc32c::ComputeHardware(part), Crc32c::ComputeTable(part))
          << "size " << size << " offset " << offset;
    }
  }
  std::vector<std::uint8_t> large(1 << 20);
  for (auto& b : large) b = static_cast<std::uint8_t>(random());
  EXPECT_EQ(Crc32c::ComputeHardware(large), Crc32c::ComputeTable(large));
}

}  // namespace
}  // namespace tessal::protocol
