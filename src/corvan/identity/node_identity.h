// The node's long-term ECDSA signing key, loaded from the PKCS#8 key of its configuration. One
// identity serves every agent connection; signing is const and safe from several threads at once.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::identity {

class NodeIdentity {
 public:
  // Imports the first complete unencrypted PKCS#8 structure of `der`; bytes after it are ignored.
  // The key must be an EC key on a named curve (any curve the library supports). Anything else
  // (another key type, explicit curve parameters, an encrypted or truncated structure) fails with
  // CryptoError, whose message never shows key bytes.
  static NodeIdentity FromPkcs8(std::span<const std::uint8_t> der);

  NodeIdentity(NodeIdentity&&) noexcept;
  NodeIdentity& operator=(NodeIdentity&&) noexcept;
  ~NodeIdentity();

  // The text that Sign signs: the signing domain label, the purpose, "|", then the parts joined
  // with "|". Nothing is escaped; with no parts the text ends with the "|" after the purpose.
  static std::string SigningText(std::string_view purpose, std::span<const std::string_view> parts);
  static std::string SigningText(std::string_view purpose,
                                 std::initializer_list<std::string_view> parts) {
    return SigningText(purpose, std::span<const std::string_view>(parts.begin(), parts.size()));
  }

  // ECDSA over SHA-256 of the UTF-8 signing text, returned as r followed by s, each left-padded to
  // the byte length of the curve's order (64 bytes on P-256, 96 on P-384).
  std::vector<std::uint8_t> Sign(std::string_view purpose,
                                 std::span<const std::string_view> parts) const;
  std::vector<std::uint8_t> Sign(std::string_view purpose,
                                 std::initializer_list<std::string_view> parts) const {
    return Sign(purpose, std::span<const std::string_view>(parts.begin(), parts.size()));
  }

  // The DER SubjectPublicKeyInfo of the public key, exported once at load.
  const std::vector<std::uint8_t>& PublicKeySpki() const noexcept { return public_key_spki_; }

  // SHA-256 of the certificate's SubjectPublicKeyInfo exactly as the certificate encodes it: the
  // value a TLS key pin holds.
  static std::array<std::uint8_t, 32> SpkiSha256(const X509* certificate);

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
  };

  NodeIdentity(std::unique_ptr<EVP_PKEY, KeyDeleter> key, std::vector<std::uint8_t> spki,
               std::size_t order_bytes);

  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
  std::vector<std::uint8_t> public_key_spki_;
  std::size_t order_bytes_;
};

}  // namespace corvan::identity
