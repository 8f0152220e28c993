// Byte helpers for the codec tests: hex texts and a fixed test key.
#pragma once

#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace tessal::protocol::test_support {

using Bytes = std::vector<std::uint8_t>;

// "0a0b" -> {0x0a, 0x0b}.
inline Bytes Hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A 32-byte key counting up from `first`.
inline std::array<std::uint8_t, 32> CountingKey(std::uint8_t first = 0) {
  std::array<std::uint8_t, 32> key;
  std::iota(key.begin(), key.end(), first);
  return key;
}

}  // namespace tessal::protocol::test_support
