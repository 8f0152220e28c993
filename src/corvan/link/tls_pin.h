// The one certificate decision of every TLS client of this program: the peer is trusted exactly
// when the SHA-256 of its leaf certificate's SubjectPublicKeyInfo equals the pin, decided inside
// the handshake. Chain, name and expiry do not count. The control connection and the data links
// both configure their contexts and attach their pins through here.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <vector>

namespace corvan::link {

// What one connection's handshake accepts.
struct PinPolicy {
  // The 32-byte pin; any other length never matches.
  std::vector<std::uint8_t> pin;
  // Accepts whatever certificate the peer presents. Only an agent or a test sets it, on purpose;
  // the probe always pins.
  bool accept_any = false;

  static PinPolicy Pinned(std::vector<std::uint8_t> pin) {
    return PinPolicy{std::move(pin), false};
  }
  static PinPolicy AcceptAny() { return PinPolicy{{}, true}; }
};

class TlsPin {
 public:
  // True when the SHA-256 of the certificate's SubjectPublicKeyInfo equals `pin`, compared in
  // constant time over the whole length. A pin of any length but 32 bytes never matches, nor
  // does a missing certificate.
  static bool Matches(const X509* certificate, std::span<const std::uint8_t> pin) noexcept;

  // Makes `context` a client context whose only certificate check is the attached policy:
  // TLS 1.2 or newer, the peer verified, no session tickets, no session cache (every handshake
  // is a full one, so a certificate is always presented and checked).
  static void ConfigureClient(SSL_CTX* context);

  // Whether the handshake of a connection with `policy` accepts `leaf`: a missing certificate
  // never, then any with accept_any, else by Matches.
  static bool Accepts(const PinPolicy& policy, const X509* leaf) noexcept;
};

// Attaches a policy to one TLS connection for the length of its handshake; a connection without
// one rejects every certificate. The policy must outlive the attachment.
class PinAttachment {
 public:
  PinAttachment(SSL* tls, const PinPolicy& policy) noexcept;
  PinAttachment(const PinAttachment&) = delete;
  PinAttachment& operator=(const PinAttachment&) = delete;
  ~PinAttachment();

 private:
  SSL* tls_;
};

}  // namespace corvan::link
