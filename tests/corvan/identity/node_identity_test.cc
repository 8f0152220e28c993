/*
 * Checks node identities loaded from PKCS#8 keys: the exact text they sign, the width and validity
 * of their signatures, the input they refuse and the digest of a certificate's public key. A
 * helper makes a key, FromPkcs8 loads its DER form, and helper functions outside the class confirm
 * the results. Signatures are verified against text rebuilt with SigningText, so a change there
 * would shift signer and verifier together; literal expectations therefore pin that text and the
 * protocol labels separately.
 */
#include "corvan/identity/node_identity.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/identity/protocol_labels.h"
#include "support/identity/test_keys.h"

namespace corvan::identity {
namespace {

using corvan::core::CryptoError;
using namespace corvan::identity::testing;

// The bar after the purpose is written even when there are no parts, so an empty list and a single
// empty part both give "p|", while two empty parts give "p||". A bar inside an input is copied as
// it stands.
TEST(NodeIdentityTest, SigningTextJoinsPurposeAndPartsAfterTheLabel) {
  const std::string label(kSigningDomainLabel);
  struct Case {
    std::string purpose;
    std::vector<std::string_view> parts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"p", {"a", "b"}, label + "p|a|b"},
      {"p", {}, label + "p|"},
      {"p", {""}, label + "p|"},
      {"p", {"", ""}, label + "p||"},
      {"p|q", {"a|b", "c"}, label + "p|q|a|b|c"},
      {"", {"x"}, label + "|x"},
      {std::string(kHandshakePurpose),
       {"probe-1", "bm9uY2U=", "b3du", "YWdlbnQ="},
       label + std::string(kHandshakePurpose) + "|probe-1|bm9uY2U=|b3du|YWdlbnQ="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeIdentity::SigningText(c.purpose, c.parts), c.expected);
  }
  // The same input as the first case, passed as a braced list instead of a vector, which is how
  // the Sign calls below pass their parts.
  EXPECT_EQ(NodeIdentity::SigningText("p", {"a", "b"}), label + "p|a|b");
}

TEST(NodeIdentityTest, ProtocolLabelsAreDistinctAscii) {
  const std::array<std::string_view, 3> labels = {kSigningDomainLabel, kHandshakePurpose,
                                                  kSessionDerivationLabel};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_FALSE(labels[i].empty());
    // Where char is signed, a byte of 0x80 or more is negative and would pass the comparison
    // without this cast.
    for (const char c : labels[i]) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    for (std::size_t j = i + 1; j < labels.size(); ++j) EXPECT_NE(labels[i], labels[j]);
  }
  // With no bar in the purpose, the first bar after the label marks where the purpose ends in a
  // handshake text.
  EXPECT_EQ(kHandshakePurpose.find('|'), std::string_view::npos);
  // The agent holds the same bytes: a change here is a change of the protocol.
  EXPECT_EQ(kSigningDomainLabel, std::string_view("corvan-sig-v1\n"));
  EXPECT_EQ(kHandshakePurpose, std::string_view("peer-auth-v1"));
  EXPECT_EQ(kSessionDerivationLabel, std::string_view("corvan-session-v1\n"));
}

// The size covers r and s together, each as wide as the curve's order: P-521 needs 66 bytes for
// 521 bits, hence 132.
struct CurveCase {
  const char* curve;
  std::size_t signature_size;
};

TEST(NodeIdentityTest, SignaturesAreFixedWidthAndVerifyWithThePublicKey) {
  for (const CurveCase c : {CurveCase{"P-256", 64}, CurveCase{"P-384", 96}, CurveCase{"P-521", 132},
                            CurveCase{"secp256k1", 64}}) {
    const Pkey key = GenerateEc(c.curve);
    const NodeIdentity identity = NodeIdentity::FromPkcs8(Pkcs8(key.get()));
    EXPECT_EQ(identity.PublicKeySpki(), Spki(key.get())) << c.curve;
    // Enough signatures that some have a short r or s, which must still be left-padded.
    for (int i = 0; i < 40; ++i) {
      const std::string part = "part-" + std::to_string(i);
      const auto signature = identity.Sign("purpose", {"a", part});
      // Stops the test on a wrong size, because the verifier below is told to take half of that
      // size for r and half for s.
      ASSERT_EQ(signature.size(), c.signature_size) << c.curve;
      EXPECT_TRUE(VerifyP1363(identity.PublicKeySpki(),
                              NodeIdentity::SigningText("purpose", {"a", part}), signature,
                              c.signature_size / 2))
          << c.curve;
      // The same signature must fail for "part-0x" when "part-0" was signed; otherwise a verifier
      // that accepts anything would pass the check above.
      EXPECT_FALSE(VerifyP1363(identity.PublicKeySpki(),
                               NodeIdentity::SigningText("purpose", {"a", part + "x"}), signature,
                               c.signature_size / 2))
          << c.curve;
    }
  }
}

TEST(NodeIdentityTest, IgnoresBytesAfterThePrivateKey) {
  const Pkey key = GenerateEc("P-256");
  Bytes der = Pkcs8(key.get());
  // Several filler values, so that acceptance does not hang on what the 17 trailing bytes look
  // like. One byte too few is refused, as the truncated case in the next test shows.
  for (const std::uint8_t extra : {0x00, 0x30, 0xFF}) {
    Bytes padded = der;
    padded.insert(padded.end(), 17, extra);
    const NodeIdentity identity = NodeIdentity::FromPkcs8(padded);
    EXPECT_EQ(identity.PublicKeySpki(), Spki(key.get()));
  }
}

TEST(NodeIdentityTest, RefusesWhatIsNotAnUnencryptedNamedCurveEcKey) {
  const Pkey ec = GenerateEc("P-256");
  const Bytes der = Pkcs8(ec.get());
  Pkey explicit_key = GenerateEc("P-256");
  // Changes the key in place, so it gets a key of its own: ec is still needed unchanged for the
  // encrypted and public-key cases.
  UseExplicitParameters(explicit_key.get());

  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"garbage", Bytes(64, 0x5A)},
      {"truncated", Bytes(der.begin(), der.end() - 1)},
      {"header only", Bytes(der.begin(), der.begin() + 2)},
      {"RSA", Pkcs8(GenerateRsa().get())},
      {"Ed25519", Pkcs8(GenerateEd25519().get())},
      {"encrypted", EncryptedPkcs8(ec.get())},
      {"explicit parameters", Pkcs8(explicit_key.get())},
      {"public key only", Spki(ec.get())},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_THROW(NodeIdentity::FromPkcs8(bytes), CryptoError) << name;
  }
}

TEST(NodeIdentityTest, SpkiSha256HashesTheCertificatesPublicKey) {
  const Pkey key = GenerateEc("P-256");
  const auto cert = SelfSignedCertificate(key.get());
  const auto digest = NodeIdentity::SpkiSha256(cert.get());
  const Bytes expected = Sha256(Spki(key.get()));
  EXPECT_EQ(Bytes(digest.begin(), digest.end()), expected);

  const Pkey other = GenerateEc("P-256");
  // The temporary certificate lives until the end of the full expression, so the raw pointer stays
  // valid during the call.
  const auto other_digest = NodeIdentity::SpkiSha256(SelfSignedCertificate(other.get()).get());
  EXPECT_NE(digest, other_digest);
  EXPECT_THROW(NodeIdentity::SpkiSha256(nullptr), CryptoError);
}

TEST(NodeIdentityTest, SignsFromManyThreadsAtOnce) {
  const Pkey key = GenerateEc("P-256");
  const NodeIdentity identity = NodeIdentity::FromPkcs8(Pkcs8(key.get()));
  constexpr int kThreads = 8;
  constexpr int kSignaturesPerThread = 20;
  // Sized before the threads start: each thread appends to its own inner vector and the outer one
  // does not move, so no lock is needed around the results.
  std::vector<std::vector<Bytes>> signatures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes t while earlier threads may still be
    // reading it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSignaturesPerThread; ++i) {
        signatures[t].push_back(identity.Sign(kHandshakePurpose, {"probe", std::to_string(t)}));
      }
    });
  }
  // The results are read after the joins, which order the threads' writes before the reads below.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::string text =
        NodeIdentity::SigningText(kHandshakePurpose, {"probe", std::to_string(t)});
    for (const auto& signature : signatures[t]) {
      EXPECT_TRUE(VerifyP1363(identity.PublicKeySpki(), text, signature, 32));
    }
  }
}

}  // namespace
}  // namespace corvan::identity
