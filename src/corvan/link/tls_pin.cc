#include "corvan/link/tls_pin.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "corvan/identity/node_identity.h"

namespace corvan::link {

namespace {

// Where the certificate check finds the policy of its connection: an ex-data slot of the TLS
// object, set for the length of the handshake.
int PolicyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces the library's chain, name and expiry checks with the policy's decision on the leaf.
int VerifyPolicy(X509_STORE_CTX* store, void*) {
  auto* tls =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* policy =
      tls ? static_cast<const PinPolicy*>(SSL_get_ex_data(tls, PolicyIndex())) : nullptr;
  const X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (policy != nullptr && TlsPin::Accepts(*policy, leaf)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

bool TlsPin::Matches(const X509* certificate, std::span<const std::uint8_t> pin) noexcept {
  if (certificate == nullptr || pin.size() != 32) return false;
  try {
    const auto digest = identity::NodeIdentity::SpkiSha256(certificate);
    return CRYPTO_memcmp(digest.data(), pin.data(), digest.size()) == 0;
  } catch (...) {
    return false;
  }
}

bool TlsPin::Accepts(const PinPolicy& policy, const X509* leaf) noexcept {
  if (leaf == nullptr) return false;
  if (policy.accept_any) return true;
  return Matches(leaf, policy.pin);
}

void TlsPin::ConfigureClient(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Every connection does a full handshake: a resumed session would present no certificate.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // The check only counts when the peer must be verified.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, &VerifyPolicy, nullptr);
}

PinAttachment::PinAttachment(SSL* tls, const PinPolicy& policy) noexcept : tls_(tls) {
  SSL_set_ex_data(tls_, PolicyIndex(), const_cast<PinPolicy*>(&policy));
}

PinAttachment::~PinAttachment() { SSL_set_ex_data(tls_, PolicyIndex(), nullptr); }

}  // namespace corvan::link
