// CRC-32C (Castagnoli, the CRC of iSCSI): the checksum of the raw chunk container. The
// processor's CRC32 instruction computes it where the processor has one; a byte table gives the
// same result everywhere else.
#pragma once

#include <cstdint>
#include <span>

namespace tessal::protocol {

class Crc32c {
 public:
  // The CRC-32C of `data` (initial value and final exclusive or 0xFFFFFFFF), by the fastest
  // path this processor offers.
  static std::uint32_t Compute(std::span<const std::uint8_t> data) noexcept;

  // The byte-table computation, available everywhere.
  static std::uint32_t ComputeTable(std::span<const std::uint8_t> data) noexcept;

  // True when the processor has the CRC32 instructions that ComputeHardware uses (SSE4.2 on
  // x86-64, the CRC32 extension on aarch64), as it tells at run time.
  static bool HardwareAvailable() noexcept;
  // The instruction path. Only to be called when HardwareAvailable() is true.
  static std::uint32_t ComputeHardware(std::span<const std::uint8_t> data) noexcept;
};

}  // namespace tessal::protocol
