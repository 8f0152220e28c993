/*
 * Computes CRC-32C through a 256-entry table or through the processor's CRC instructions. Both
 * start from all ones and invert the end result, so they agree and the choice affects speed only;
 * empty data gives 0. The preprocessor picks which instruction path is built, and a test at run
 * time decides whether Compute takes it. On other platforms the hardware entry points remain,
 * reporting no support and using the table.
 */
#include "tessal/protocol/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#define TESSAL_CRC32C_X86 1
#elif defined(__aarch64__) && defined(__linux__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define TESSAL_CRC32C_ARM 1
#endif

namespace tessal::protocol {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli polynomial

// Entry i is the effect of eight single-bit steps on byte i, lowest bit first, so ComputeTable can
// advance a whole byte per lookup.
constexpr std::array<std::uint32_t, 256> BuildTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t entry = i;
    for (int bit = 0; bit < 8; ++bit) entry = (entry & 1) ? (entry >> 1) ^ kPolynomial : entry >> 1;
    table[i] = entry;
  }
  return table;
}

// Built by the compiler, so it exists before any thread can ask for it.
constexpr std::array<std::uint32_t, 256> kTable = BuildTable();

#if defined(TESSAL_CRC32C_X86)
__attribute__((target("sse4.2"))) std::uint32_t HardwareCrc(
    std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t crc = 0xFFFFFFFFu;
  while (n >= 8) {
    std::uint64_t word;
    // The data may start at any address, so the word is copied rather than read through a wider
    // pointer.
    std::memcpy(&word, p, sizeof word);
    crc = _mm_crc32_u64(crc, word);
    p += 8;
    n -= 8;
  }
  // The instruction leaves the upper 32 bits zero, so nothing is lost here. Up to 7 bytes remain:
  // 20 bytes take two words and four single steps.
  auto crc32 = static_cast<std::uint32_t>(crc);
  while (n > 0) {
    crc32 = _mm_crc32_u8(crc32, *p++);
    --n;
  }
  return crc32 ^ 0xFFFFFFFFu;
}

bool DetectHardware() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#elif defined(TESSAL_CRC32C_ARM)
// The CRC32 instructions are optional in Armv8.0 (most Armv8.1 and later cores have them), so the
// rest of the program is built without them and this function alone with them.
__attribute__((target("+crc"))) std::uint32_t HardwareCrc(
    std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint32_t crc = 0xFFFFFFFFu;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    crc = __crc32cd(crc, word);
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    crc = __crc32cb(crc, *p++);
    --n;
  }
  return crc ^ 0xFFFFFFFFu;
}

bool DetectHardware() noexcept { return (::getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }
#endif

}  // namespace

std::uint32_t Crc32c::ComputeTable(std::span<const std::uint8_t> data) noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

bool Crc32c::HardwareAvailable() noexcept {
#if defined(TESSAL_CRC32C_X86) || defined(TESSAL_CRC32C_ARM)
  // Initialised once even when several threads make the first call together; later calls only read
  // the stored answer.
  static const bool available = DetectHardware();
  return available;
#else
  return false;
#endif
}

std::uint32_t Crc32c::ComputeHardware(std::span<const std::uint8_t> data) noexcept {
#if defined(TESSAL_CRC32C_X86) || defined(TESSAL_CRC32C_ARM)
  return HardwareCrc(data);
#else
  return ComputeTable(data);
#endif
}

std::uint32_t Crc32c::Compute(std::span<const std::uint8_t> data) noexcept {
  return HardwareAvailable() ? ComputeHardware(data) : ComputeTable(data);
}

}  // namespace tessal::protocol
