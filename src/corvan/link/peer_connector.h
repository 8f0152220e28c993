// Opens the control connection to a peer: TCP with keep-alive, TLS trusted only through the
// SHA-256 pin of the peer's public key, then the signed challenge-response handshake that agrees
// the session credentials. The agent connection calls ConnectAsync once per attempt and hands the
// ready transport to its RPC session.
#pragma once

#include <openssl/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/time_source.h"
#include "corvan/identity/node_identity.h"
#include "corvan/identity/session_credentials.h"
#include "corvan/link/tls_frame_transport.h"

namespace corvan::link {

// What a completed handshake established.
struct PeerSessionInfo {
  std::string peer_id;                       // the id this node authenticated under
  identity::SessionCredentials credentials;  // the agreed session id and key
  boost::asio::ip::tcp::endpoint remote;     // the peer's address (IPv4 as plain IPv4) and port
  std::optional<std::string> version;        // the peer's version; this node never learns it

  // "PeerSessionInfo { PeerId = p1, Credentials = SessionCredentials { ... }, Remote =
  // 127.0.0.1:7000, Version =  }": the credentials show no key bytes.
  std::string ToString() const;
  friend bool operator==(const PeerSessionInfo& a, const PeerSessionInfo& b);
};

class PeerConnector {
 public:
  // Connect, TLS and handshake together must finish within this bound.
  static constexpr std::chrono::seconds kConnectBound{10};

  // Connects to `host` (a name, resolved inside the call, or an address) and `port`, pins the
  // TLS key to `spki_pin`, and authenticates as `peer_id` with `identity`. On success the caller
  // owns the transport. Every failure closes the connection first:
  // - SocketError: resolution or connection failed;
  // - AuthenticationError: the TLS handshake failed, a key that does not match the pin included;
  // - InvalidOperation "the agent did not send a challenge", "peer authentication failed: " and
  //   the peer's error code, "session id mismatch: the key agreement did not produce the same
  //   credentials";
  // - JsonError: a first frame that is not JSON, a challenge or reply that does not read as its
  //   record, or that lacks its params or result;
  // - FormatError: a nonce or key in the challenge that is not base64 (or is null);
  // - CryptoError: a challenge key that is not a P-256 SubjectPublicKeyInfo;
  // - OperationCanceled: `token` was cancelled, or kConnectBound passed on `time`.
  // The challenge is fully checked, its key agreed, before anything is signed: a bad challenge
  // never gets a signature.
  static boost::asio::awaitable<std::pair<std::shared_ptr<TlsFrameTransport>, PeerSessionInfo>>
  ConnectAsync(std::string host, std::uint16_t port, std::vector<std::uint8_t> spki_pin,
               const identity::NodeIdentity& identity, std::string peer_id,
               std::optional<std::string> version, std::uint32_t max_frame_bytes,
               core::ITimeSource& time, core::CancelToken token);

  // Keep-alive on, 15 s idle before the first probe, 5 s between probes, 3 probes. Set in that
  // order; the first setting the socket refuses ends the sequence, and the connection goes on.
  static void SetKeepAlive(boost::asio::ip::tcp::socket& socket) noexcept;

  // True when the SHA-256 of the certificate's SubjectPublicKeyInfo equals `pin`, compared in
  // constant time. A pin of any length but 32 bytes never matches, nor does a missing
  // certificate.
  static bool MatchesPin(const X509* certificate, std::span<const std::uint8_t> pin) noexcept;
};

}  // namespace corvan::link
