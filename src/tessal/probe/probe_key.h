// The probe's signing key as probe.json carries it: base64 text of an unencrypted PKCS#8 key.
// The key is secret, so the import leaves no copy of it behind and no error shows any of it.
#pragma once

#include <string>

#include "corvan/identity/node_identity.h"

namespace tessal::probe {

// Decodes the base64 text `private_key` (white space between characters is skipped) and imports
// the PKCS#8 key, then wipes the text and the decoded bytes, whatever the outcome; `private_key`
// is empty afterwards. Fails with InvalidData "private_key is not a valid PKCS#8 key: <reason>",
// the reason being the decoder's fixed text or the cryptography library's reason, never a
// character of the key.
corvan::identity::NodeIdentity ImportProbeKey(std::string& private_key);

}  // namespace tessal::probe
