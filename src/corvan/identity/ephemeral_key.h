// The one-use ECDH P-256 key pair of one handshake, and the derivation of the session credentials
// from its agreement with the peer's ephemeral key.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvan/identity/session_credentials.h"

namespace corvan::identity {

class EphemeralKey {
 public:
  // Generates a fresh key pair on the named curve P-256.
  EphemeralKey();
  EphemeralKey(EphemeralKey&&) noexcept;
  EphemeralKey& operator=(EphemeralKey&&) noexcept;
  ~EphemeralKey();

  // The DER SubjectPublicKeyInfo of the public key (91 bytes: named curve, uncompressed point).
  std::vector<std::uint8_t> PublicKeySpki() const;

  // Agrees a secret with the peer key in `peer_spki` (DER SubjectPublicKeyInfo of an EC key on the
  // named curve P-256 whose point is valid; anything else fails with CryptoError), and derives 40
  // bytes with HKDF-SHA256: the raw x-coordinate as input keying material, `salt` as salt (empty
  // means none), and as info the session derivation label, SHA-256 of `own_spki_for_info` and
  // SHA-256 of `peer_spki_for_info`. Bytes 0 to 7 become the session id, 8 to 39 the key. Both
  // the shared secret and the derived bytes are wiped before returning.
  SessionCredentials DeriveSession(std::span<const std::uint8_t> peer_spki,
                                   std::span<const std::uint8_t> salt,
                                   std::span<const std::uint8_t> own_spki_for_info,
                                   std::span<const std::uint8_t> peer_spki_for_info) const;

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
  };

  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

}  // namespace corvan::identity
