/*
 * Keeps its own copy of a session id and key, works out the id's integer form once at
 * construction, and wipes the key on destruction; each copy of the credentials wipes only its own
 * bytes.
 */
#include "corvan/identity/session_credentials.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace corvan::identity {

SessionCredentials::SessionCredentials(std::span<const std::uint8_t, kSessionIdSize> session_id,
                                       std::span<const std::uint8_t, kKeySize> key) noexcept
    : session_id_value_(0) {
  std::copy(session_id.begin(), session_id.end(), session_id_.begin());
  std::copy(key.begin(), key.end(), key_.begin());
  for (std::size_t i = 0; i < kSessionIdSize; ++i) {
    // Bytes 01 02 followed by zeros give 1 + 2 * 256 = 513. The byte is widened first because it
    // would otherwise promote to int, too narrow for shifts up to 56.
    session_id_value_ |= std::uint64_t{session_id_[i]} << (8 * i);
  }
}

SessionCredentials::~SessionCredentials() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string SessionCredentials::ToString() const {
  return "SessionCredentials { SessionId = [8 bytes], Key = [redacted], SessionIdValue = " +
         std::to_string(session_id_value_) + " }";
}

}  // namespace corvan::identity
