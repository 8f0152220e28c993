// The fixed texts that bind signatures and derived keys to this protocol and its version. An agent
// must use the same bytes; README.md lists them for that reason. Changing one is a protocol change.
#pragma once

#include <string_view>

namespace corvan::identity {

// Prefix of every text a node identity signs, directly followed by the purpose.
inline constexpr std::string_view kSigningDomainLabel = "corvan-sig-v1\n";

// The purpose under which a node signs its answer to a peer's handshake challenge.
inline constexpr std::string_view kHandshakePurpose = "peer-auth-v1";

// The start of the HKDF info from which the session id and key of a handshake are derived.
inline constexpr std::string_view kSessionDerivationLabel = "corvan-session-v1\n";

}  // namespace corvan::identity
