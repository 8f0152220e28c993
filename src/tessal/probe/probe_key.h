// The probe's signing key as probe.json carries it: base64 text of an unencrypted PKCS#8 key.
// The key is secret, so the import leaves no copy of it behind and no error shows any of it.
#pragma once

#include <string>

#include "corvan/identity/node_identity.h"

namespace tessal::probe {

// The command that turns an EC key file (PEM or DER, SEC1 or PKCS#8, encrypted or not) into the
// text private_key takes: the unencrypted PKCS#8 DER key in base64 on one line.
inline constexpr char kKeyFixCommand[] =
    "openssl pkcs8 -topk8 -nocrypt -in KEY.pem -outform DER | base64 -w0";

// Decodes the base64 text `private_key` (white space between characters is skipped) and imports
// the PKCS#8 key, then wipes the text and the decoded bytes, whatever the outcome; `private_key`
// is empty afterwards. Fails with InvalidData "private_key is not a valid PKCS#8 key: <reason>",
// the reason being the decoder's fixed text or the cryptography library's reason, never a
// character of the key. A whole PEM block, a SEC1 EC key and an encrypted PKCS#8 key are named as
// such after the reason, each with kKeyFixCommand.
corvan::identity::NodeIdentity ImportProbeKey(std::string& private_key);

}  // namespace tessal::probe
