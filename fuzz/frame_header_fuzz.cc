// Any five header bytes under any limit: the reader accepts exactly the lengths up to the limit
// with kind 0 or 1, and an accepted header is what the writer makes of it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvan/rpc/frame.h"
#include "fuzz_check.h"

using corvan::rpc::DecodeFrameHeader;
using corvan::rpc::EncodeFrameHeader;
using corvan::rpc::kFrameHeaderSize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kFrameHeaderSize) return 0;
  const std::span<const std::uint8_t, kFrameHeaderSize> header(data, kFrameHeaderSize);
  std::uint32_t max_frame = 8 * 1024 * 1024;
  if (size >= kFrameHeaderSize + 4) {
    max_frame = std::uint32_t{data[5]} | (std::uint32_t{data[6]} << 8) |
                (std::uint32_t{data[7]} << 16) | (std::uint32_t{data[8]} << 24);
  }
  const std::uint32_t length = std::uint32_t{data[0]} | (std::uint32_t{data[1]} << 8) |
                               (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 24);
  const auto decoded = DecodeFrameHeader(header, max_frame);
  FUZZ_CHECK(decoded.has_value() == (length <= max_frame && data[4] <= 1));
  if (decoded) {
    FUZZ_CHECK(decoded->length == length);
    const auto again = EncodeFrameHeader(decoded->kind, decoded->length, max_frame);
    for (std::size_t i = 0; i < kFrameHeaderSize; ++i) FUZZ_CHECK(again[i] == data[i]);
  }
  return 0;
}
