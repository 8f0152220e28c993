/*
 * Checks the one-time P-256 key used to agree on session credentials. Two keys exchange their
 * encoded public halves and each derives a session id and key from its own private half, the
 * peer's public half, a salt and both public keys in an agreed order. One test repeats the
 * derivation step by step with separate helpers and compares the bytes, which fixes the format and
 * not just the agreement of the two sides. The last test feeds in peer keys of the wrong kind or
 * shape, which must fail with CryptoError.
 */
#include "corvan/identity/ephemeral_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/identity/protocol_labels.h"
#include "support/identity/test_keys.h"

namespace corvan::identity {
namespace {

using corvan::core::CryptoError;
using namespace corvan::identity::testing;

// Joins id and key in the order in which they are cut from the derived bytes, so one comparison
// covers both and the boundary between them.
Bytes Concat(const SessionCredentials& c) {
  Bytes out(c.SessionId().begin(), c.SessionId().end());
  out.insert(out.end(), c.Key().begin(), c.Key().end());
  return out;
}

TEST(EphemeralKeyTest, ExportsANamedCurveP256PublicKey) {
  const EphemeralKey key;
  const Bytes spki = key.PublicKeySpki();
  // The 91 bytes are the 27 fixed ones below and two coordinates of 32 bytes. The outer length
  // 0x59 is 89, which is everything after the two header bytes.
  ASSERT_EQ(spki.size(), 91u);
  // SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING of an uncompressed point.
  const Bytes prefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                        0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                        0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  EXPECT_EQ(Bytes(spki.begin(), spki.begin() + prefix.size()), prefix);
  EXPECT_NE(EphemeralKey().PublicKeySpki(), spki);
}

TEST(EphemeralKeyTest, BothSidesDeriveTheSameCredentials) {
  const EphemeralKey probe;
  const EphemeralKey agent;
  const Bytes probe_spki = probe.PublicKeySpki();
  const Bytes agent_spki = agent.PublicKeySpki();
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  // Both put the probe's key first in the info.
  const SessionCredentials on_probe = probe.DeriveSession(agent_spki, salt, probe_spki, agent_spki);
  // Only the peer argument changes between the sides; the last two stay in the same order, or the
  // results would differ as they do for swapped below.
  const SessionCredentials on_agent = agent.DeriveSession(probe_spki, salt, probe_spki, agent_spki);
  EXPECT_EQ(on_probe.SessionId(), on_agent.SessionId());
  EXPECT_EQ(on_probe.Key(), on_agent.Key());

  const SessionCredentials swapped = agent.DeriveSession(probe_spki, salt, agent_spki, probe_spki);
  EXPECT_NE(swapped.SessionId(), on_probe.SessionId());
  EXPECT_NE(swapped.Key(), on_probe.Key());

  const SessionCredentials other_salt =
      probe.DeriveSession(agent_spki, Bytes{9}, probe_spki, agent_spki);
  EXPECT_NE(other_salt.Key(), on_probe.Key());
}

TEST(EphemeralKeyTest, DerivesRawEcdhThroughHkdfWithTheLabelAndBothDigests) {
  const EphemeralKey probe;
  // A plain key pair takes the agent's place because the test needs its private half to compute
  // the shared secret on its own.
  const Pkey agent = GenerateEc("P-256");
  const Bytes probe_spki = probe.PublicKeySpki();
  const Bytes agent_spki = Spki(agent.get());
  const Pkey probe_public = ImportSpki(probe_spki);
  // Computed from the agent's side, while DeriveSession works from the probe's; Diffie-Hellman
  // gives both the same 32 bytes.
  const Bytes secret = RawEcdh(agent.get(), probe_public.get());
  ASSERT_EQ(secret.size(), 32u);

  // The info is the label, then the digest of the probe's key, then that of the agent's, with no
  // separators; a different order would change every derived byte.
  Bytes info(kSessionDerivationLabel.begin(), kSessionDerivationLabel.end());
  const Bytes probe_digest = Sha256(probe_spki);
  const Bytes agent_digest = Sha256(agent_spki);
  info.insert(info.end(), probe_digest.begin(), probe_digest.end());
  info.insert(info.end(), agent_digest.begin(), agent_digest.end());

  for (const Bytes& salt : {Bytes{}, Bytes{0xAB, 0xCD}, Bytes(32, 0x11)}) {
    // The 40 bytes are one HKDF output that holds the session id followed by the key.
    const Bytes expected = Hkdf(salt, secret, info, 40);
    const SessionCredentials derived =
        probe.DeriveSession(agent_spki, salt, probe_spki, agent_spki);
    EXPECT_EQ(Concat(derived), expected) << salt.size();
  }
  // No salt and a salt of 32 zero bytes are the same salt.
  EXPECT_EQ(Concat(probe.DeriveSession(agent_spki, {}, probe_spki, agent_spki)),
            Concat(probe.DeriveSession(agent_spki, Bytes(32, 0), probe_spki, agent_spki)));
}

TEST(EphemeralKeyTest, RefusesPeerKeysThatAreNotValidNamedP256) {
  const EphemeralKey own;
  const Bytes own_spki = own.PublicKeySpki();
  // The same curve with its parameters written out instead of its name, so the point is valid and
  // only the form of the encoding is wrong.
  Pkey explicit_key = GenerateEc("P-256");
  UseExplicitParameters(explicit_key.get());
  const Bytes good = EphemeralKey().PublicKeySpki();
  Bytes off_curve = good;
  // The X coordinate takes up bytes 27 to 58, so this flips a bit inside it and leaves the
  // structure intact.
  off_curve[40] ^= 0x01;  // a coordinate changed: the point leaves the curve
  Bytes bad_form = good;
  // Byte 26 is the last of the fixed prefix, the 0x04 that announces an uncompressed point.
  bad_form[26] = 0x05;  // no such point form

  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"garbage", Bytes(91, 0x42)},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"P-384", Spki(GenerateEc("P-384").get())},
      {"secp256k1", Spki(GenerateEc("secp256k1").get())},
      {"explicit parameters", Spki(explicit_key.get())},
      {"RSA", Spki(GenerateRsa().get())},
      {"Ed25519", Spki(GenerateEd25519().get())},
      {"point off the curve", off_curve},
      {"bad point form", bad_form},
  };
  for (const auto& [name, spki] : cases) {
    // The own key and the salt are usable in each round, so the refusal can only come from the
    // peer's key.
    EXPECT_THROW(own.DeriveSession(spki, Bytes{1}, own_spki, spki), CryptoError) << name;
  }
}

}  // namespace
}  // namespace corvan::identity
