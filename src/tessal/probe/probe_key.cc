#include "tessal/probe/probe_key.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/errors.h"

namespace tessal::probe {
namespace {

void Wipe(std::string& text) noexcept {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

void Wipe(std::vector<std::uint8_t>& bytes) noexcept {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

corvan::identity::NodeIdentity ImportProbeKey(std::string& private_key) {
  constexpr char kInvalid[] = "private_key is not a valid PKCS#8 key: ";
  std::vector<std::uint8_t> der;
  std::optional<std::string> failure;
  std::exception_ptr cause;
  std::optional<corvan::identity::NodeIdentity> identity;
  try {
    der = corvan::core::Base64::Decode(private_key);
    identity.emplace(corvan::identity::NodeIdentity::FromPkcs8(der));
  } catch (const corvan::core::Exception& error) {
    // Both the decoder and the import keep key bytes out of their messages.
    failure = error.what();
    cause = std::current_exception();
  }
  Wipe(der);
  Wipe(private_key);
  if (failure) throw corvan::core::InvalidData(kInvalid + *failure, cause);
  return std::move(*identity);
}

}  // namespace tessal::probe
