// Keys and certificates made at test time with the cryptography library, so no key material is
// ever stored with the tests.
#pragma once

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvan::identity::testing {

// Stateless deleter, so a Pkey frees its key on every way out, also when a later Check throws.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bytes = std::vector<std::uint8_t>;

// Turns a failed library call into a std::runtime_error that carries the name of the step. Callers
// pass a finished condition because success looks different from call to call: a non-null pointer,
// exactly 1, or a length above zero.
inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// `curve` is a curve name the library knows, such as "P-256"; an unknown one yields a null key and
// so throws.
inline Pkey GenerateEc(const char* curve) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  Check(key != nullptr, "EC key generation");
  return key;
}

inline Pkey GenerateRsa() {
  // The key size travels as a variadic argument that the library reads as a size_t, so a plain int
  // here would be undefined behaviour.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  Check(key != nullptr, "RSA key generation");
  return key;
}

inline Pkey GenerateEd25519() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Check(key != nullptr, "Ed25519 key generation");
  return key;
}

// Switches a key's encoding to explicit curve parameters instead of the curve's name.
inline void UseExplicitParameters(EVP_PKEY* key) {
  // Changes the key object in place, so exports made afterwards, by Pkcs8 or Spki for instance,
  // carry the full curve description, while bytes exported earlier stay as they were.
  Check(EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING,
                                       OSSL_PKEY_EC_ENCODING_EXPLICIT) == 1,
        "explicit parameters");
}

inline Bytes Pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  Check(info != nullptr, "PKCS#8 export");
  unsigned char* buffer = nullptr;
  // Given a null `buffer`, the encoder allocates the output itself. The bytes are therefore copied
  // into the vector and the buffer released with OPENSSL_free; the other DER exports here follow
  // the same pattern.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &buffer);
  PKCS8_PRIV_KEY_INFO_free(info);
  Check(length > 0, "PKCS#8 encoding");
  Bytes out(buffer, buffer + length);
  OPENSSL_free(buffer);
  return out;
}

// The key in its type's own form (SEC1 ECPrivateKey for an EC key), as `openssl ec` writes it.
inline Bytes TypeSpecificDer(EVP_PKEY* key) {
  unsigned char* buffer = nullptr;
  const int length = i2d_PrivateKey(key, &buffer);
  Check(length > 0, "private key export");
  Bytes out(buffer, buffer + length);
  OPENSSL_free(buffer);
  return out;
}

inline Bytes EncryptedPkcs8(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  char password[] = "test-password";
  // The length leaves out the terminating zero: the array holds 14 bytes, the password 13.
  const int ok = i2d_PKCS8PrivateKey_bio(bio, key, EVP_aes_128_cbc(), password,
                                         static_cast<int>(sizeof password - 1), nullptr, nullptr);
  char* data = nullptr;
  // `data` points into memory the BIO owns, so the bytes must be copied out before BIO_free. The
  // outcome is checked after the free, so a failed export does not leak the BIO.
  const long length = BIO_get_mem_data(bio, &data);
  Bytes out(data, data + length);
  BIO_free(bio);
  Check(ok == 1 && length > 0, "encrypted PKCS#8");
  return out;
}

inline Bytes Spki(EVP_PKEY* key) {
  unsigned char* buffer = nullptr;
  const int length = i2d_PUBKEY(key, &buffer);
  Check(length > 0, "SPKI export");
  Bytes out(buffer, buffer + length);
  OPENSSL_free(buffer);
  return out;
}

inline Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) == 1,
        "SHA-256");
  return out;
}

inline Bytes HmacSha256(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  Check(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
             out.data(), &length) != nullptr,
        "HMAC-SHA256");
  return out;
}

// RFC 5869, written out from HMAC so that it checks the library's HKDF independently.
inline Bytes Hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t length) {
  // Extract step: the salt is the HMAC key and the input key material is the message. An empty
  // salt is replaced by one hash length of zeros.
  const Bytes prk = HmacSha256(salt.empty() ? Bytes(32, 0) : salt, ikm);
  Bytes okm;
  Bytes previous;
  // Expand step: a round hashes the previous block, `info` and a counter that starts at 1;
  // `previous` is empty in the first round. For a length of 42, two rounds give 64 bytes and the
  // resize below cuts them to 42.
  for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
    Bytes block = previous;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    previous = HmacSha256(prk, block);
    okm.insert(okm.end(), previous.begin(), previous.end());
  }
  okm.resize(length);
  return okm;
}

// The raw ECDH x-coordinate of `own` with the public key `peer`.
inline Bytes RawEcdh(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  std::size_t length = 0;
  // The derive call with a null output reports the size needed; the second one below writes the
  // secret. Setting the peer fails if its key does not match the type and curve of `own`.
  Check(ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, nullptr, &length) == 1,
        "ECDH");
  Bytes out(length);
  Check(EVP_PKEY_derive(ctx, out.data(), &length) == 1, "ECDH");
  EVP_PKEY_CTX_free(ctx);
  return out;
}

inline Pkey ImportSpki(const Bytes& spki) {
  // The decoder advances the pointer it is given, so it gets a copy rather than the vector's own.
  const unsigned char* cursor = spki.data();
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  Check(key != nullptr, "SPKI import");
  return key;
}

// Verifies an r||s signature of `order_bytes` per half over SHA-256 of `text`.
inline bool VerifyP1363(const Bytes& spki, const std::string& text, const Bytes& signature,
                        std::size_t order_bytes) {
  // Checked before the split below reads both halves: with `order_bytes` of 32, r is bytes 0 to 31
  // and s is bytes 32 to 63. A wrong length gives false, whereas an unreadable key throws from
  // ImportSpki.
  if (signature.size() != 2 * order_bytes) return false;
  Pkey key = ImportSpki(spki);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(order_bytes), nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + order_bytes, static_cast<int>(order_bytes), nullptr);
  // Hands r and s over to `sig`, so ECDSA_SIG_free releases them too and they must not be freed
  // separately.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  // The library verifies ECDSA signatures in DER form, so the two raw halves are re-encoded first.
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_length),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// A self-signed certificate for `key`, valid for a day.
inline std::unique_ptr<X509, X509Free> SelfSignedCertificate(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // This is the certificate's own name object, so the entry added next changes the subject
  // directly. Setting the same name as issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("agent.test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  Check(X509_set_pubkey(cert.get(), key) == 1, "certificate key");
  // Signing comes last because the signature covers every field set above. The call returns the
  // signature's length, hence the test for more than zero.
  Check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

}  // namespace corvan::identity::testing
