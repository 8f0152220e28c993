// The low-level SHA-256 interface is the one OpenSSL 3.0 offers that hashes without allocating:
// its EVP_MAC contexts allocate on every re-initialisation, which the per-packet path cannot
// afford. HMAC over it is the textbook construction with precomputed pad states.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tessal/protocol/session_mac.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

namespace tessal::protocol {

// Each pad is one full 64-byte SHA-256 block, so both states have already compressed the key and
// hold no buffered input that every packet would pay for again.
SessionMac::SessionMac(std::span<const std::uint8_t> key) {
  if (key.size() != kKeySize) throw std::invalid_argument("data session key must be 32 bytes");
  std::array<std::uint8_t, SHA256_CBLOCK> pad{};
  // Bytes 32 to 63 lie past the key and count as zero, so they become plain 0x36 here and 0x5c in
  // the second loop.
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) {
    pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
  }
  SHA256_Init(&inner_);
  SHA256_Update(&inner_, pad.data(), pad.size());
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) {
    pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x5c);
  }
  SHA256_Init(&outer_);
  SHA256_Update(&outer_, pad.data(), pad.size());
  // A second XOR with the constant would give the key back, so the pad is wiped.
  OPENSSL_cleanse(pad.data(), pad.size());
}

// The two states suffice to compute tags without the key, so they are wiped like a key.
SessionMac::~SessionMac() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

void SessionMac::Mac(std::span<const std::uint8_t> data,
                     std::array<std::uint8_t, 32>& full) const noexcept {
  SHA256_CTX ctx = inner_;
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(full.data(), &ctx);
  ctx = outer_;
  // The inner digest is absorbed before the next call overwrites the same buffer with the outer
  // one.
  SHA256_Update(&ctx, full.data(), full.size());
  SHA256_Final(full.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

void SessionMac::Compute(std::span<const std::uint8_t> data,
                         std::span<std::uint8_t, kTagSize> tag) noexcept {
  std::array<std::uint8_t, 32> full;
  Mac(data, full);
  std::memcpy(tag.data(), full.data(), kTagSize);
  OPENSSL_cleanse(full.data(), full.size());
}

bool SessionMac::Check(std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t, kTagSize> tag) const noexcept {
  std::array<std::uint8_t, 32> full;
  Mac(data, full);
  // Only the first 16 of the 32 computed bytes take part.
  const bool equal = CRYPTO_memcmp(full.data(), tag.data(), kTagSize) == 0;
  OPENSSL_cleanse(full.data(), full.size());
  return equal;
}

}  // namespace tessal::protocol
