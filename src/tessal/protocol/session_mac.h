// The truncated HMAC-SHA256 that authenticates data-plane UDP packets and TCP link hellos with a
// data session's 32-byte key. The key is absorbed once per object into the two padded hash
// states; each packet then only copies those states and hashes its bytes, with no allocation and
// no algorithm lookup. One object per thread that signs or verifies.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessal::protocol {

class SessionMac {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kTagSize = 16;

  // Keys a new context. A key of any length but 32 bytes is refused with std::invalid_argument
  // ("data session key must be 32 bytes"): a short or empty key would let anyone forge packets.
  explicit SessionMac(std::span<const std::uint8_t> key);
  ~SessionMac();
  SessionMac(const SessionMac&) = default;
  SessionMac& operator=(const SessionMac&) = default;

  // Writes the first 16 bytes of HMAC-SHA256(key, data) into `tag`.
  void Compute(std::span<const std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag) noexcept;

  // True when `tag` equals the first 16 bytes of HMAC-SHA256(key, data). The comparison takes
  // the same time wherever the bytes differ.
  bool Check(std::span<const std::uint8_t> data,
             std::span<const std::uint8_t, kTagSize> tag) const noexcept;

 private:
  void Mac(std::span<const std::uint8_t> data, std::array<std::uint8_t, 32>& full) const noexcept;

  // SHA-256 states after the key XOR ipad and the key XOR opad blocks.
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

}  // namespace tessal::protocol
