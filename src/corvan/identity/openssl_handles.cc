#include "corvan/identity/openssl_handles.h"

#include <openssl/err.h>

#include <string>

#include "corvan/core/errors.h"

namespace corvan::identity::detail {

void ThrowCryptoError(std::string_view what) {
  std::string message(what);
  // The last error is the most specific one; library error texts name routines and reasons, never
  // the data being processed.
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message.append(": ").append(text);
  }
  ERR_clear_error();
  throw corvan::core::CryptoError(message);
}

const EVP_MD* Sha256Md() {
  // Fetched once and kept for the life of the process; fetching per call is costly in OpenSSL 3.
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) ThrowCryptoError("SHA-256 is not available");
    return fetched;
  }();
  return md;
}

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, Sha256Md(), nullptr) != 1 ||
      length != digest.size()) {
    ThrowCryptoError("SHA-256 failed");
  }
  return digest;
}

std::vector<std::uint8_t> ExportSpki(const EVP_PKEY* key) {
  unsigned char* buffer = nullptr;
  const int length = i2d_PUBKEY(key, &buffer);
  if (length <= 0) ThrowCryptoError("cannot export the public key");
  const OpenSslBufferPtr owned(buffer);
  return std::vector<std::uint8_t>(buffer, buffer + length);
}

}  // namespace corvan::identity::detail
