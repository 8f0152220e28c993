// Unsigned LEB128 integers: seven bits per byte, least significant group first, the high bit set on
// every byte but the last. The raw chunk columns and the data-plane TCP messages use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace corvan::core {

class Varint {
 public:
  // A 64-bit value never takes more than this many bytes.
  static constexpr int kMaxBytes = 10;

  // Writes the encoding of `value` at the start of `buffer` and returns the number of bytes
  // written. A buffer too short fails with std::out_of_range when the first byte that does not
  // fit is reached; the bytes before it have been written.
  static int Encode(std::span<std::uint8_t> buffer, std::uint64_t value) {
    std::size_t i = 0;
    while (value > 0x7F) {
      Put(buffer, i++, static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    Put(buffer, i++, static_cast<std::uint8_t>(value));
    return static_cast<int>(i);
  }

  // Appends the encoding of `value` to `out` in one append, with no allocation beyond the
  // vector's own growth.
  static void Write(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t local[kMaxBytes];
    const int n = Encode(local, value);
    out.insert(out.end(), local, local + n);
  }

 private:
  static void Put(std::span<std::uint8_t> buffer, std::size_t i, std::uint8_t byte) {
    if (i >= buffer.size()) throw std::out_of_range("varint does not fit in the buffer");
    buffer[i] = byte;
  }
};

}  // namespace corvan::core
