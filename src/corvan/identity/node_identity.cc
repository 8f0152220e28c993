/*
 * Loads an EC private key from PKCS#8 bytes and signs with it, giving fixed-width signatures where
 * OpenSSL gives DER. FromPkcs8 does all the checking and works out the public key encoding and the
 * byte length of the curve's order, so Sign can rely on a named curve and a known width. Sign
 * hashes and signs what SigningText builds, then unpacks the DER result into r and s. SpkiSha256
 * stands apart and uses no identity.
 */
#include "corvan/identity/node_identity.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <utility>

#include "corvan/core/errors.h"
#include "corvan/identity/openssl_handles.h"
#include "corvan/identity/protocol_labels.h"

namespace corvan::identity {

using detail::ThrowCryptoError;

void NodeIdentity::KeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

NodeIdentity::NodeIdentity(std::unique_ptr<EVP_PKEY, KeyDeleter> key,
                           std::vector<std::uint8_t> spki, std::size_t order_bytes)
    : key_(std::move(key)), public_key_spki_(std::move(spki)), order_bytes_(order_bytes) {}

NodeIdentity::NodeIdentity(NodeIdentity&&) noexcept = default;
NodeIdentity& NodeIdentity::operator=(NodeIdentity&&) noexcept = default;
NodeIdentity::~NodeIdentity() = default;

NodeIdentity NodeIdentity::FromPkcs8(std::span<const std::uint8_t> der) {
  if (der.empty()) ThrowCryptoError("the private key is empty");
  const unsigned char* cursor = der.data();
  // d2i reads exactly one structure and leaves what follows it alone. An encrypted PKCS#8
  // structure has another shape and fails here.
  detail::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (info == nullptr) ThrowCryptoError("the private key is not an unencrypted PKCS#8 structure");
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr) ThrowCryptoError("the PKCS#8 private key cannot be imported");
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) {
    // The refusal needs no library text, so CryptoError is thrown directly. The queue is still
    // cleared, because ThrowCryptoError reads the thread's latest entry and would attach a
    // leftover to a later failure.
    ERR_clear_error();
    throw corvan::core::CryptoError("the private key is not an EC key");
  }
  char group[80];
  std::size_t group_length = 0;
  int explicit_parameters = 0;
  // A name alone is not enough: OpenSSL can recognise a known curve in explicit parameters and
  // still name it. The second query tells how the key was encoded, and a query that fails counts
  // as a refusal too.
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length) != 1 ||
      EVP_PKEY_get_int_param(key.get(), OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS,
                             &explicit_parameters) != 1 ||
      explicit_parameters != 0) {
    ERR_clear_error();
    throw corvan::core::CryptoError("the private key is not on a named curve");
  }
  // For an EC key this is the bit length of the group order. It is rounded up to whole bytes
  // below: 256 bits give 263 / 8 = 32, and 521 bits give 528 / 8 = 66.
  const int order_bits = EVP_PKEY_get_bits(key.get());
  if (order_bits <= 0) ThrowCryptoError("the curve of the private key has no order");
  // Exported while `key` still owns the handle, since the return statement moves it away.
  std::vector<std::uint8_t> spki = detail::ExportSpki(key.get());
  return NodeIdentity(std::move(key), std::move(spki),
                      static_cast<std::size_t>(order_bits + 7) / 8);
}

std::string NodeIdentity::SigningText(std::string_view purpose,
                                      std::span<const std::string_view> parts) {
  // Counts a separator for each part although the first gets none, so the reservation can be one
  // byte over: the 14-byte label, "peer-auth-v1" and the parts "a" and "b" reserve 31 bytes for a
  // 30-byte text.
  std::size_t size = kSigningDomainLabel.size() + purpose.size() + 1;
  for (const auto part : parts) size += part.size() + 1;
  std::string text;
  text.reserve(size);
  text.append(kSigningDomainLabel).append(purpose).push_back('|');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.push_back('|');
    text.append(parts[i]);
  }
  return text;
}

std::vector<std::uint8_t> NodeIdentity::Sign(std::string_view purpose,
                                             std::span<const std::string_view> parts) const {
  const std::string text = SigningText(purpose, parts);
  // Each call has its own context; the key itself is only read, which OpenSSL allows from several
  // threads at once.
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) ThrowCryptoError("cannot create a signing context");
  if (EVP_DigestSignInit(ctx.get(), nullptr, detail::Sha256Md(), nullptr, key_.get()) != 1) {
    ThrowCryptoError("cannot start the signature");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  // With a null output the first call only reports an upper bound. The second sets der_length to
  // the bytes really written, which can be fewer, so the decoding uses der_length and not
  // der.size().
  std::size_t der_length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &der_length, data, text.size()) != 1) {
    ThrowCryptoError("cannot size the signature");
  }
  std::vector<unsigned char> der(der_length);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_length, data, text.size()) != 1) {
    ThrowCryptoError("signing failed");
  }
  const unsigned char* cursor = der.data();
  detail::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_length)));
  if (sig == nullptr) ThrowCryptoError("the signature is not an ECDSA signature");
  // Both numbers stay owned by `sig` and are valid only as long as it lives.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  const int width = static_cast<int>(order_bytes_);
  std::vector<std::uint8_t> out(2 * order_bytes_);
  // The numbers come without leading zeros, so a 31-byte r on P-256 is written as one zero byte
  // and then its 31. BN_bn2binpad returns -1 for a number wider than `width`.
  if (BN_bn2binpad(r, out.data(), width) != width ||
      BN_bn2binpad(s, out.data() + order_bytes_, width) != width) {
    ThrowCryptoError("the signature does not fit the curve's order");
  }
  return out;
}

std::array<std::uint8_t, 32> NodeIdentity::SpkiSha256(const X509* certificate) {
  if (certificate == nullptr) throw corvan::core::CryptoError("no certificate");
  const X509_PUBKEY* public_key = X509_get_X509_PUBKEY(certificate);
  if (public_key == nullptr) ThrowCryptoError("the certificate has no public key");
  // A null buffer makes OpenSSL allocate one of the right size; `owned` frees it, also when Sha256
  // throws.
  unsigned char* buffer = nullptr;
  const int length = i2d_X509_PUBKEY(public_key, &buffer);
  if (length <= 0) ThrowCryptoError("cannot encode the certificate's public key");
  const detail::OpenSslBufferPtr owned(buffer);
  return detail::Sha256(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(length)));
}

}  // namespace corvan::identity
