// The records of the peer handshake: the peer's challenge, the node's signed answer and the
// peer's confirmation. Unlike the other RPC records they write members without a value as JSON
// null, so an answer always carries all four of its members.
#pragma once

#include <optional>
#include <string>

#include "corvan/core/json_record.h"

namespace corvan::rpc {

// Params of "corvan.peer.challenge", sent by the peer first.
struct PeerChallengeParams {
  std::optional<std::string> nonce = std::string();  // base64 of the derivation salt
  std::optional<std::string> ecdh_public_key =
      std::string();  // base64 of the peer's ephemeral SPKI
};

// Params of "corvan.peer.auth", the node's answer.
struct PeerAuthParams {
  std::optional<std::string> peer_id = std::string();  // the node's own id
  std::optional<std::string> ecdh_public_key =
      std::string();                                     // base64 of the node's ephemeral SPKI
  std::optional<std::string> signature = std::string();  // base64 of r||s
  std::optional<std::string> version;                    // the node's software version
};

// Result of "corvan.peer.auth".
struct PeerAuthResult {
  std::optional<std::string> session_id = std::string();  // 16 lower-case hexadecimal digits
};

constexpr auto DescribeJson(core::JsonType<PeerChallengeParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Write, JsonField{"nonce", &PeerChallengeParams::nonce},
                          JsonField{"ecdh_pub", &PeerChallengeParams::ecdh_public_key});
}

constexpr auto DescribeJson(core::JsonType<PeerAuthParams>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Write, JsonField{"peer_id", &PeerAuthParams::peer_id},
                          JsonField{"ecdh_pub", &PeerAuthParams::ecdh_public_key},
                          JsonField{"signature", &PeerAuthParams::signature},
                          JsonField{"version", &PeerAuthParams::version});
}

constexpr auto DescribeJson(core::JsonType<PeerAuthResult>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Write,
                          JsonField{"session_id", &PeerAuthResult::session_id});
}

}  // namespace corvan::rpc
