#include "tessal/protocol/session_mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "corvan/core/errors.h"

namespace tessal::protocol {
namespace {

// Fetched once per process: fetching looks the algorithm up in the provider tables under a lock.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw corvan::core::CryptoError("HMAC is not available");
  return mac;
}

}  // namespace

SessionMac::SessionMac(std::span<const std::uint8_t> key) : ctx_(nullptr) {
  if (key.size() != kKeySize) throw std::invalid_argument("data session key must be 32 bytes");
  ctx_ = EVP_MAC_CTX_new(HmacAlgorithm());
  if (ctx_ == nullptr) throw corvan::core::CryptoError("cannot create an HMAC context");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    throw corvan::core::CryptoError("cannot key the HMAC context");
  }
}

SessionMac::~SessionMac() { EVP_MAC_CTX_free(ctx_); }

SessionMac::SessionMac(SessionMac&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

SessionMac& SessionMac::operator=(SessionMac&& other) noexcept {
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

bool SessionMac::Mac(std::span<const std::uint8_t> data,
                     std::array<std::uint8_t, 32>& full) noexcept {
  if (ctx_ == nullptr) return false;
  std::size_t written = 0;
  // A null key re-initialises the context with the key it already holds.
  return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx_, data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx_, full.data(), &written, full.size()) == 1 && written == full.size();
}

void SessionMac::Compute(std::span<const std::uint8_t> data,
                         std::span<std::uint8_t, kTagSize> tag) {
  if (ctx_ == nullptr) throw corvan::core::ObjectDisposed("the session MAC was moved from");
  std::array<std::uint8_t, 32> full;
  if (!Mac(data, full)) throw corvan::core::CryptoError("HMAC-SHA256 failed");
  std::memcpy(tag.data(), full.data(), kTagSize);
  OPENSSL_cleanse(full.data(), full.size());
}

bool SessionMac::Check(std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t, kTagSize> tag) noexcept {
  std::array<std::uint8_t, 32> full;
  const bool equal = Mac(data, full) && CRYPTO_memcmp(full.data(), tag.data(), kTagSize) == 0;
  OPENSSL_cleanse(full.data(), full.size());
  return equal;
}

}  // namespace tessal::protocol
