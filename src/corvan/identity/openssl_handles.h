// Owning handles for the OpenSSL objects of this library, and the failure that reports the
// library's own error text. Every key, context and buffer that OpenSSL allocates is held by one of
// these, so each is released on every way out.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace corvan::identity::detail {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using Pkcs8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

inline void FreeOpenSslBuffer(unsigned char* p) { OPENSSL_free(p); }
using OpenSslBufferPtr = std::unique_ptr<unsigned char, Deleter<unsigned char, FreeOpenSslBuffer>>;

// Throws CryptoError with `what`, followed by the text of the library's most recent error when
// it left one, and clears the thread's error queue.
[[noreturn]] void ThrowCryptoError(std::string_view what);

// SHA-256, fetched once per process.
const EVP_MD* Sha256Md();
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);

// The DER SubjectPublicKeyInfo of a key's public half.
std::vector<std::uint8_t> ExportSpki(const EVP_PKEY* key);

}  // namespace corvan::identity::detail
