// The truncated HMAC-SHA256 that authenticates data-plane UDP packets and TCP link hellos with a
// data session's 32-byte key. The key is set once per object; each packet only re-runs the hash,
// without looking the algorithm up again. One object per thread that signs or verifies.
#pragma once

#include <openssl/types.h>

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
  // A failure of the cryptography library throws corvan::core::CryptoError.
  explicit SessionMac(std::span<const std::uint8_t> key);
  ~SessionMac();
  SessionMac(SessionMac&& other) noexcept;
  SessionMac& operator=(SessionMac&& other) noexcept;
  SessionMac(const SessionMac&) = delete;
  SessionMac& operator=(const SessionMac&) = delete;

  // Writes the first 16 bytes of HMAC-SHA256(key, data) into `tag`.
  void Compute(std::span<const std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag);

  // True when `tag` equals the first 16 bytes of HMAC-SHA256(key, data). The comparison takes
  // the same time wherever the bytes differ. False, never an exception, when the library fails.
  bool Check(std::span<const std::uint8_t> data,
             std::span<const std::uint8_t, kTagSize> tag) noexcept;

 private:
  bool Mac(std::span<const std::uint8_t> data, std::array<std::uint8_t, 32>& full) noexcept;

  EVP_MAC_CTX* ctx_;
};

}  // namespace tessal::protocol
