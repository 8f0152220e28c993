/*
 * Creates a P-256 key pair and turns it, together with a peer's public key, into session
 * credentials. DeriveSession imports and checks the peer's key, computes the ECDH secret, and
 * feeds it through HKDF-SHA256 with the salt and an info block naming both public keys. The output
 * is cut into a session id and a key. The shared secret and the derived bytes live in buffers that
 * wipe themselves, and OpenSSL failures surface as exceptions.
 */
#include "corvan/identity/ephemeral_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <string_view>

#include "corvan/core/errors.h"
#include "corvan/identity/openssl_handles.h"
#include "corvan/identity/protocol_labels.h"

namespace corvan::identity {
namespace {

using detail::ThrowCryptoError;

// One derivation yields both parts, the session id first and the key right after it.
constexpr std::size_t kDerivedSize =
    SessionCredentials::kSessionIdSize + SessionCredentials::kKeySize;

// Fetched on first use and then shared for the life of the process. If the fetch throws, the
// static stays uninitialised and the next call tries again.
EVP_KDF* HkdfKdf() {
  static EVP_KDF* const kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (fetched == nullptr) ThrowCryptoError("HKDF is not available");
    return fetched;
  }();
  return kdf;
}

// Wipes a secret buffer on every way out of the scope that owns it.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};
  // OPENSSL_cleanse is used because a plain memset just before the end of a lifetime may be
  // optimised away.
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Imports the peer's key and refuses anything but a valid point on the named curve P-256.
detail::PkeyPtr ImportPeerKey(std::span<const std::uint8_t> spki) {
  if (spki.empty()) ThrowCryptoError("the peer's public key is empty");
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy.
  const unsigned char* cursor = spki.data();
  detail::PkeyPtr peer(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  if (peer == nullptr) ThrowCryptoError("the peer's public key is not a SubjectPublicKeyInfo");
  char group[80];
  std::size_t group_length = 0;
  // Starts at the refusing value; the key passes only if the library writes 0.
  int explicit_parameters = 1;
  // The checks run in order and stop at the first failure, so the group name is read only from an
  // EC key. "prime256v1" is OpenSSL's name for P-256. A key that spells out its curve parameters
  // is refused separately, even if they describe that curve.
  if (EVP_PKEY_is_a(peer.get(), "EC") != 1 ||
      EVP_PKEY_get_group_name(peer.get(), group, sizeof group, &group_length) != 1 ||
      std::string_view(group, group_length) != "prime256v1" ||
      EVP_PKEY_get_int_param(peer.get(), OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS,
                             &explicit_parameters) != 1 ||
      explicit_parameters != 0) {
    // The failed queries may have queued errors that a later, unrelated failure would pick up.
    ERR_clear_error();
    throw corvan::core::CryptoError("the peer's public key is not a P-256 key on the named curve");
  }
  return peer;
}

}  // namespace

void EphemeralKey::KeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

EphemeralKey::EphemeralKey() {
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1) {
    ThrowCryptoError("cannot prepare a P-256 key");
  }
  // Must start as null so that EVP_PKEY_generate allocates the key; key_ takes ownership once it
  // has succeeded.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) ThrowCryptoError("cannot generate a P-256 key");
  key_.reset(key);
}

// Moving leaves the source with a null key_, which PublicKeySpki and DeriveSession report as
// ObjectDisposed.
EphemeralKey::EphemeralKey(EphemeralKey&&) noexcept = default;
EphemeralKey& EphemeralKey::operator=(EphemeralKey&&) noexcept = default;
EphemeralKey::~EphemeralKey() = default;

std::vector<std::uint8_t> EphemeralKey::PublicKeySpki() const {
  if (key_ == nullptr) throw corvan::core::ObjectDisposed("the ephemeral key was moved away");
  return detail::ExportSpki(key_.get());
}

// The key is not used up, so further sessions can be derived from it. peer_spki drives the key
// agreement, while the two *_for_info spans only enter the info block and are not compared with
// the real keys here.
SessionCredentials EphemeralKey::DeriveSession(
    std::span<const std::uint8_t> peer_spki, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> own_spki_for_info,
    std::span<const std::uint8_t> peer_spki_for_info) const {
  if (key_ == nullptr) throw corvan::core::ObjectDisposed("the ephemeral key was moved away");
  const detail::PkeyPtr peer = ImportPeerKey(peer_spki);

  // Raw ECDH: the x-coordinate of the shared point, unhashed.
  SecretBytes<32> secret;
  {
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1) {
      ThrowCryptoError("cannot start the key agreement");
    }
    // The last argument asks the library to validate the peer's point.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) {
      ThrowCryptoError("the peer's public key is not valid");
    }
    // The first call only asks for the size. It must be 32 bytes, the width of a P-256 coordinate
    // (256 / 8), before the library may write into the fixed buffer.
    std::size_t length = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != secret.bytes.size()) {
      ThrowCryptoError("the key agreement has an unexpected size");
    }
    if (EVP_PKEY_derive(ctx.get(), secret.bytes.data(), &length) != 1 ||
        length != secret.bytes.size()) {
      ThrowCryptoError("the key agreement failed");
    }
  }

  // Layout: the label, 32 bytes of digest for the own key, 32 bytes for the peer's. Two ends reach
  // the same credentials only if this block and the salt match byte for byte, so both must supply
  // the two keys in the same order.
  std::array<std::uint8_t, kSessionDerivationLabel.size() + 64> info{};
  std::memcpy(info.data(), kSessionDerivationLabel.data(), kSessionDerivationLabel.size());
  // Hashing gives both keys a fixed width, so the offsets below hold for an encoding of any
  // length.
  const auto own_digest = detail::Sha256(own_spki_for_info);
  const auto peer_digest = detail::Sha256(peer_spki_for_info);
  std::memcpy(info.data() + kSessionDerivationLabel.size(), own_digest.data(), 32);
  std::memcpy(info.data() + kSessionDerivationLabel.size() + 32, peer_digest.data(), 32);

  // HKDF takes an absent salt as a block of zeros as long as the hash; an empty salt means none,
  // so it is passed as those zeros explicitly rather than as an empty parameter.
  std::array<std::uint8_t, 32> zero_salt{};
  const std::span<const std::uint8_t> effective_salt =
      salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt;

  SecretBytes<kDerivedSize> derived;
  {
    detail::KdfCtxPtr ctx(EVP_KDF_CTX_new(HkdfKdf()));
    if (ctx == nullptr) ThrowCryptoError("cannot create the key derivation");
    // A writable array, because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it means "measure the string".
    char digest_name[] = "SHA256";
    // The parameters hold pointers, not copies, so the secret, salt and info must stay alive until
    // EVP_KDF_derive returns. No mode is set, which selects the full extract-and-expand HKDF. The
    // salt is only read, despite the const_cast.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.bytes.data(),
                                          secret.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(effective_salt.data()),
                                          effective_salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), derived.bytes.data(), derived.bytes.size(), params) != 1) {
      ThrowCryptoError("the key derivation failed");
    }
  }
  // The spans point into `derived`, which is wiped as soon as the function returns.
  return SessionCredentials(
      std::span<const std::uint8_t, SessionCredentials::kSessionIdSize>(
          derived.bytes.data(), SessionCredentials::kSessionIdSize),
      std::span<const std::uint8_t, SessionCredentials::kKeySize>(
          derived.bytes.data() + SessionCredentials::kSessionIdSize, SessionCredentials::kKeySize));
}

}  // namespace corvan::identity
