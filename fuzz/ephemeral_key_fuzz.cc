// Any bytes as the agent's ephemeral key (the decoded "ecdh_pub" of its challenge): the import
// and agreement either derive credentials or fail with CryptoError, never another failure, and
// the same key always derives the same credentials.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/identity/ephemeral_key.h"
#include "fuzz_check.h"

using corvan::identity::EphemeralKey;
using corvan::identity::SessionCredentials;

namespace {

std::optional<SessionCredentials> TryDerive(const EphemeralKey& own,
                                            std::span<const std::uint8_t> peer) {
  static constexpr std::uint8_t kSalt[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> own_spki = own.PublicKeySpki();
  try {
    return own.DeriveSession(peer, kSalt, own_spki, peer);
  } catch (const corvan::core::CryptoError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Generating a key per input would be most of the work; one serves every input.
  static const EphemeralKey own;
  const std::span<const std::uint8_t> peer(data, size);
  const std::optional<SessionCredentials> first = TryDerive(own, peer);
  if (!first) return 0;
  const std::optional<SessionCredentials> second = TryDerive(own, peer);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(first->SessionId() == second->SessionId() && first->Key() == second->Key());
  return 0;
}
