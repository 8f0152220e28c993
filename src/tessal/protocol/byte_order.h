// Little-endian loads and stores on byte buffers of the data-plane codecs, by bytes, so that no
// buffer is ever read through a wider type at an address it was not aligned for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessal::protocol::detail {

template <class T>
inline void StoreLe(std::uint8_t* out, T value) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}

template <class T>
inline T LoadLe(const std::uint8_t* in) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return static_cast<T>(value);
}

}  // namespace tessal::protocol::detail
