/*
 * Drives PeerConnector::ConnectAsync against an in-process agent that plays a script over loopback
 * TLS, then compares what the connecting side reports with what the agent recorded. The scripted
 * tests go through Handshake, which starts the agent, connects, closes the transport on success
 * and then collects the agent's record, so both halves have ended before anything is checked.
 * Failures travel as an exception_ptr and are matched by kind and message. The clock is manual: a
 * test about the time bound waits for the timer to be pending and then advances it. The last two
 * tests check the keep-alive options and the pin comparison without a handshake.
 */
#include "corvan/link/peer_connector.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/runtime.h"
#include "corvan/identity/node_identity.h"
#include "support/link/handshake_test_agent.h"
#include "support/manual_time_source.h"

namespace corvan::link {
namespace {

using testing::AgentRecord;
using testing::AgentScript;
using testing::HandshakeTestAgent;
namespace asio = boost::asio;

// The agent is built with this id and the connect sends it as peer_id. The expected JSON and
// ToString texts spell it out, so they change with it.
constexpr char kProbeId[] = "probe-7";

// Both members stay empty when the connect throws. The transport of a successful connect has
// already been disposed by the time a test sees it here.
struct Connected {
  std::shared_ptr<TlsFrameTransport> transport;
  std::optional<PeerSessionInfo> info;
};

class PeerConnectorTest : public ::testing::Test {
 protected:
  // identity_ is built from probe_key_, so probe_key_ must stay declared before it: members are
  // initialized in declaration order, whatever order is written here.
  PeerConnectorTest()
      : probe_key_(testing::GenerateP256Key()),
        identity_(identity::NodeIdentity::FromPkcs8(testing::Pkcs8Of(probe_key_.get()))),
        agent_tls_(testing::MakeSelfSigned()) {}

  // The tests block in Get on work spawned on this pool, so it has to be running before a test
  // body starts.
  void SetUp() override { pool_.Run(); }

  // Without a context the agent presents the certificate of agent_tls_, so a connect to it is
  // accepted with agent_tls_.Pin(). A test that passes its own context has to supply the matching
  // pin as well.
  std::unique_ptr<HandshakeTestAgent> MakeAgent(
      const std::shared_ptr<asio::ssl::context>& context = nullptr,
      const char* address = "127.0.0.1") {
    return std::make_unique<HandshakeTestAgent>(
        pool_, asio::ip::make_address(address),
        context ? context
                : testing::MakeServerContext(agent_tls_.key.get(), agent_tls_.certificate.get()),
        kProbeId, identity_.PublicKeySpki());
  }

  // Returns while the connect is still running, so a test can advance the clock or cancel before
  // it calls Get, which rethrows a failure. The version, identity and clock come from the fixture;
  // a test that wants another version changes version_ before calling this.
  core::Task<std::pair<std::shared_ptr<TlsFrameTransport>, PeerSessionInfo>> StartConnect(
      std::uint16_t port, std::vector<std::uint8_t> pin, std::string host = "127.0.0.1",
      core::CancelToken token = {}) {
    return core::Spawn(pool_.GetExecutor(),
                       PeerConnector::ConnectAsync(
                           std::move(host), port, std::move(pin), identity_, kProbeId, version_,
                           TlsFrameTransport::kDefaultMaxFrame, time_, std::move(token)));
  }

  // Runs the whole handshake against an agent playing `script`; the probe's transport, if any,
  // is closed afterwards so that the agent ends.
  std::pair<Connected, AgentRecord> Handshake(
      AgentScript script, std::vector<std::uint8_t> pin, std::exception_ptr& failure,
      const std::shared_ptr<asio::ssl::context>& context = nullptr,
      const char* address = "127.0.0.1") {
    auto agent = MakeAgent(context, address);
    // The agent is started first, so that the connect below finds it serving.
    auto served = agent->Serve(std::move(script));
    auto connecting = StartConnect(agent->Port(), std::move(pin), address);
    Connected connected;
    try {
      auto [transport, info] = connecting.Get();
      // Both fields are filled before the close. If the close itself throws, the result carries
      // the info and a failure, which is why ExpectAccepted looks at the failure first.
      connected.transport = transport;
      connected.info.emplace(info);
      core::Spawn(pool_.GetExecutor(), transport->DisposeAsync()).Get();
    } catch (...) {
      // Kept rather than rethrown, because the agent's record is needed after a failed attempt
      // too: it shows how far the handshake got and who closed.
      failure = std::current_exception();
    }
    // Waits for the agent's task, which must end before the local agent is destroyed on return.
    return {connected, served.Get()};
  }

  // Puts the kind and the message into one string, so a single prefix check covers both. An
  // exception that is not an E yields a text starting with "wrong kind: ", which matches no
  // expected message and still shows what was thrown.
  template <class E>
  static std::string FailureText(const std::exception_ptr& failure) {
    try {
      // A null pointer throws nothing and falls through to "no failure".
      if (failure) std::rethrow_exception(failure);
    } catch (const E& error) {
      return error.what();
    } catch (const std::exception& other) {
      return std::string("wrong kind: ") + other.what();
    }
    return "no failure";
  }

  core::IoPool pool_{4};
  // Passed to each connect started by StartConnect, so the connect bound runs out when a test
  // calls Advance and not through real time on a slow machine.
  corvan::testing::ManualTimeSource time_;
  // Sent as the last of the authentication params; when empty, it is written as a JSON null.
  std::optional<std::string> version_ = std::string("0.1.0");
  testing::Pkey probe_key_;
  identity::NodeIdentity identity_;
  // The key and certificate of agents made without a context of their own.
  testing::TestIdentity agent_tls_;
};

// Returns void because gtest's ASSERT macros require it. A failed ASSERT ends this helper, not the
// test that called it.
void ExpectAccepted(const Connected& connected, const AgentRecord& record,
                    const std::exception_ptr& failure, const char* address) {
  ASSERT_FALSE(failure) << "connect failed";
  ASSERT_TRUE(connected.info.has_value());
  EXPECT_TRUE(record.signature_valid);
  ASSERT_TRUE(record.credentials.has_value());
  const PeerSessionInfo& info = *connected.info;
  EXPECT_EQ(info.peer_id, kProbeId);
  // Each side derives its credentials by itself from the key agreement, so an equal id and an
  // equal key show that both arrived at the same secret.
  EXPECT_EQ(info.credentials.SessionId(), record.credentials->SessionId());
  EXPECT_EQ(info.credentials.Key(), record.credentials->Key());
  EXPECT_EQ(info.remote.address(), asio::ip::make_address(address));
  // This is not the version the probe sent: the info carries none even when version_ is "0.1.0".
  EXPECT_FALSE(info.version.has_value());
  EXPECT_TRUE(record.closed_by_probe);
}

TEST_F(PeerConnectorTest, CompletesTheHandshakeAndAgreesTheAgentsCredentials) {
  std::exception_ptr failure;
  auto [connected, record] = Handshake({}, agent_tls_.Pin(), failure);
  ExpectAccepted(connected, record, failure, "127.0.0.1");
  EXPECT_TRUE(connected.info->remote.address().is_v4());

  // The request: id 1, the method, and all four params in order, the version included.
  ASSERT_TRUE(record.auth.has_value());
  EXPECT_EQ(record.auth->id, 1);
  EXPECT_EQ(record.auth->method, "corvan.peer.auth");
  const std::string& text = record.auth_text;
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
  // "starts with". Comparing the raw text also fixes the order of the members, which a comparison
  // of parsed JSON would not.
  EXPECT_EQ(
      text.rfind(
          R"({"jsonrpc":"2.0","id":1,"method":"corvan.peer.auth","params":{"peer_id":"probe-7","ecdh_pub":")",
          0),
      0u)
      << text;
  // The leading quote closes the value before it and the two braces close the params and the
  // message, so this makes the version the last member.
  EXPECT_NE(text.find(R"(","version":"0.1.0"}})"), std::string::npos) << text;
  const auto params = record.auth->params->as_object();
  // The DER form of an uncompressed P-256 public key is 26 bytes of SPKI prefix plus a 65-byte
  // point (1 + 32 + 32), which gives 91.
  EXPECT_EQ(core::Base64::Decode(params.at("ecdh_pub").as_string()).size(), 91u);
  // A raw P-256 signature is r and s at 32 bytes each. A DER-encoded one would be longer and vary
  // in length.
  EXPECT_EQ(core::Base64::Decode(params.at("signature").as_string()).size(), 64u);

  const std::string shown = connected.info->ToString();
  EXPECT_EQ(
      shown.rfind("PeerSessionInfo { PeerId = probe-7, Credentials = SessionCredentials {", 0), 0u);
  // The agent's port differs from run to run, so the comparison stops at the colon.
  EXPECT_NE(shown.find(", Remote = 127.0.0.1:"), std::string::npos) << shown;
  // An absent version prints as nothing, which leaves two spaces before the brace.
  EXPECT_NE(shown.find(", Version =  }"), std::string::npos) << shown;
}

TEST_F(PeerConnectorTest, IndicatesTheServerNameOnlyForHostNames) {
  struct Case {
    const char* host;
    const char* listen;
    // What the agent must have seen; nullopt means that no name was indicated.
    std::optional<std::string> server_name;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", std::nullopt},
      {"::1", "::1", std::nullopt},
      // The name may resolve to both loopback addresses; whichever fails first is skipped.
      {"localhost", "127.0.0.1", std::string("localhost")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto agent = MakeAgent(nullptr, c.listen);
    auto served = agent->Serve({});
    auto connecting = StartConnect(agent->Port(), agent_tls_.Pin(), c.host);
    auto [transport, info] = connecting.Get();
    // The info reports the address that was reached, not the host text the caller passed.
    EXPECT_EQ(info.remote.address(), asio::ip::make_address(c.listen));
    EXPECT_EQ(info.remote.port(), agent->Port());
    // The agent ends when the probe closes, so this has to come before served.Get().
    core::Spawn(pool_.GetExecutor(), transport->DisposeAsync()).Get();
    const AgentRecord record = served.Get();
    EXPECT_EQ(record.server_name, c.server_name);
    EXPECT_TRUE(record.tls_version == "TLSv1.3" || record.tls_version == "TLSv1.2")
        << record.tls_version;
  }
}

TEST_F(PeerConnectorTest, ConnectsOverIpv6Loopback) {
  std::exception_ptr failure;
  auto [connected, record] = Handshake({}, agent_tls_.Pin(), failure, nullptr, "::1");
  ExpectAccepted(connected, record, failure, "::1");
}

// The pin replaces the usual certificate checks: validity dates and subject name play no part as
// long as the key's digest matches.
TEST_F(PeerConnectorTest, TrustsAnyCertificateWhoseKeyMatchesThePin) {
  struct Case {
    const char* what;
    testing::CertificateOptions options;
  };
  // The durations are offsets from the present: -48h to -24h ended a day ago, and 24h to 48h
  // starts a day from now.
  const std::vector<Case> cases = {
      {"expired", {"agent.test", -std::chrono::hours(48), -std::chrono::hours(24), false}},
      {"not yet valid", {"agent.test", std::chrono::hours(24), std::chrono::hours(48), false}},
      {"for another name",
       {"somewhere.else.example", -std::chrono::hours(1), std::chrono::hours(1), false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each self-signed identity has a key of its own, so the pin has to come from this one and not
    // from agent_tls_.
    testing::TestIdentity tls = testing::MakeSelfSigned(c.options);
    std::exception_ptr failure;
    auto [connected, record] = Handshake(
        {}, tls.Pin(), failure, testing::MakeServerContext(tls.key.get(), tls.certificate.get()));
    ExpectAccepted(connected, record, failure, "127.0.0.1");
  }
}

TEST_F(PeerConnectorTest, RefusesDuringTlsEveryCertificateThatDoesNotMatch) {
  // A chain whose authority carries the pinned key: only the leaf counts.
  testing::Pkey authority_key = testing::GenerateP256Key();
  testing::X509Ptr authority = testing::MakeCertificate(
      authority_key.get(), authority_key.get(), nullptr,
      {"Test Authority", -std::chrono::hours(1), std::chrono::hours(24), true});
  testing::Pkey leaf_key = testing::GenerateP256Key();
  testing::X509Ptr leaf =
      testing::MakeCertificate(leaf_key.get(), authority_key.get(), authority.get());
  X509* chain[] = {authority.get()};
  // The agent presents the leaf and sends the authority along with it, so the pinned key does
  // appear in the handshake, just not in the leaf.
  auto chained = testing::MakeServerContext(leaf_key.get(), leaf.get(), chain);

  // Both altered pins agree with the right digest over their common length, so they can be told
  // from it by length alone. A comparison that stopped at the shorter length would accept them.
  std::vector<std::uint8_t> short_pin = agent_tls_.Pin();
  short_pin.pop_back();
  std::vector<std::uint8_t> long_pin = agent_tls_.Pin();
  long_pin.push_back(0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pin;
    std::shared_ptr<asio::ssl::context> context;
  };
  // A null context makes the agent present the certificate of agent_tls_, so the first four cases
  // vary nothing but the pin.
  const std::vector<Case> cases = {
      {"another key", testing::MakeSelfSigned().Pin(), nullptr},
      {"a 31-byte pin", short_pin, nullptr},
      {"a 33-byte pin", long_pin, nullptr},
      {"an empty pin", {}, nullptr},
      {"the authority's key", testing::PinOf(authority.get()), chained},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::exception_ptr failure;
    auto [connected, record] = Handshake({}, c.pin, failure, c.context);
    // A failure of another kind would begin with "wrong kind: ", so this checks the exception's
    // type together with its message.
    EXPECT_EQ(FailureText<core::AuthenticationError>(failure).rfind(
                  "the TLS handshake with the peer failed", 0),
              0u)
        << FailureText<core::AuthenticationError>(failure);
    // The agent's TLS handshake failed too: not one byte of the handshake was exchanged.
    EXPECT_FALSE(record.tls_completed);
    EXPECT_FALSE(record.auth.has_value());
  }
  // The leaf's own key behind the same chain is accepted.
  std::exception_ptr failure;
  // With the chain unchanged and only the pin swapped, success shows that the refusal above came
  // from the choice of key and not from the chain.
  auto [connected, record] = Handshake({}, testing::PinOf(leaf.get()), failure, chained);
  ExpectAccepted(connected, record, failure, "127.0.0.1");
}

TEST_F(PeerConnectorTest, AcceptsTheChallengeInEveryFormThePeerMaySend) {
  struct Case {
    const char* what;
    AgentScript script;
  };
  std::vector<Case> cases;
  cases.push_back({"as a notification", AgentScript{}});
  // JSON-RPC marks a notification by the absence of an id.
  cases.back().script.challenge_id.reset();
  cases.push_back({"with extra members", AgentScript{}});
  // Runs on the challenge's params, so the rest of the agent's default challenge stays intact.
  cases.back().script.edit_params = [](boost::json::object& p) {
    p["expires_at_ms"] = 5;
    p["extra"] = boost::json::parse(R"({"a":[1,null]})");
  };
  cases.push_back({"without a nonce", AgentScript{}});
  // A missing nonce is accepted, while a nonce that is present but null is refused with a
  // FormatError in the next test.
  cases.back().script.edit_params = [](boost::json::object& p) { p.erase("nonce"); };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::exception_ptr failure;
    auto [connected, record] = Handshake(std::move(c.script), agent_tls_.Pin(), failure);
    ExpectAccepted(connected, record, failure, "127.0.0.1");
    ASSERT_TRUE(record.auth.has_value());
    // The request's id is the probe's own and stays 1, even when the challenge had no id.
    EXPECT_EQ(record.auth->id, 1);
  }
}

TEST_F(PeerConnectorTest, FailsOnEveryBadAnswerAndClosesTheConnection) {
  struct Case {
    const char* what;
    AgentScript script;
    std::string expected;  // the kind's name and the message's start
    // Tells on which side of the authentication request the failure falls: false for a bad first
    // frame or challenge, true when the agent's reply is at fault.
    bool auth_sent;
  };
  std::vector<Case> cases;
  // Each case starts from a default script, which by itself leads to an accepted handshake, so the
  // edit alone accounts for the failure.
  auto add = [&cases](const char* what, std::string expected, bool auth_sent,
                      std::function<void(AgentScript&)> edit) {
    AgentScript script;
    edit(script);
    cases.push_back({what, std::move(script), std::move(expected), auth_sent});
  };
  add("an error with a data code",
      "InvalidOperation: peer authentication failed: corvan_unauthorized", true,
      [](AgentScript& s) { s.reply = AgentScript::Reply::ErrorWithCode; });
  add("an error with another code",
      "InvalidOperation: peer authentication failed: corvan_forbidden", true, [](AgentScript& s) {
        s.reply = AgentScript::Reply::ErrorWithCode;
        s.error_code = "corvan_forbidden";
      });
  add("an error without data", "InvalidOperation: peer authentication failed: ", true,
      [](AgentScript& s) { s.reply = AgentScript::Reply::ErrorWithoutData; });
  // The session id is compared with case, so the right digits in upper case still count as a
  // mismatch. The id arrives in the reply, hence the authentication has been sent by then.
  add("an upper-case session id",
      "InvalidOperation: session id mismatch: the key agreement did not produce the same "
      "credentials",
      true, [](AgentScript& s) { s.reply = AgentScript::Reply::SessionUpperCase; });
  add("another method first", "InvalidOperation: the agent did not send a challenge", false,
      [](AgentScript& s) {
        s.first_frame = R"({"jsonrpc":"2.0","id":1,"method":"corvan.peer.hello","params":{}})";
      });
  add("a response first", "InvalidOperation: the agent did not send a challenge", false,
      [](AgentScript& s) { s.first_frame = R"({"jsonrpc":"2.0","id":1,"result":{}})"; });
  // "null" parses as JSON, so this is reported as a missing challenge and not as a JsonError.
  add("the literal null", "InvalidOperation: the agent did not send a challenge", false,
      [](AgentScript& s) { s.first_frame = "null"; });
  add("a Binary first frame", "InvalidOperation: the agent did not send a challenge", false,
      [](AgentScript& s) {
        // As a Text frame this would count as a challenge and fail later on its missing key; the
        // Binary kind is what brings the earlier failure.
        s.first_frame = R"({"method":"corvan.peer.challenge","params":{}})";
        s.first_frame_binary = true;
      });
  add("a method in another case", "InvalidOperation: the agent did not send a challenge", false,
      [](AgentScript& s) { s.first_frame = R"({"method":"Corvan.Peer.Challenge","params":{}})"; });
  add("no JSON", "JsonError: ", false, [](AgentScript& s) { s.first_frame = "{not json"; });
  // An absent id is accepted, as the notification case shows, but an id that is a string is not.
  add("a string id", "JsonError: ", false, [](AgentScript& s) {
    s.first_frame = R"({"id":"1","method":"corvan.peer.challenge","params":{}})";
  });
  add("no params", "JsonError: ", false,
      [](AgentScript& s) { s.first_frame = R"({"method":"corvan.peer.challenge"})"; });
  add("null params", "JsonError: ", false, [](AgentScript& s) {
    s.first_frame = R"({"method":"corvan.peer.challenge","params":null})";
  });
  add("params that are no object", "JsonError: ", false,
      [](AgentScript& s) { s.first_frame = R"({"method":"corvan.peer.challenge","params":[1]})"; });
  // A number in place of the string is a JsonError; a string with the wrong characters, as in the
  // next case, is a FormatError.
  add("a nonce of another type", "JsonError: ", false,
      [](AgentScript& s) { s.edit_params = [](boost::json::object& p) { p["nonce"] = 5; }; });
  add("a nonce that is not base64", "FormatError: ", false, [](AgentScript& s) {
    s.edit_params = [](boost::json::object& p) { p["nonce"] = "no*base64"; };
  });
  add("a null nonce", "FormatError: ", false,
      [](AgentScript& s) { s.edit_params = [](boost::json::object& p) { p["nonce"] = nullptr; }; });
  add("a key that is not base64", "FormatError: ", false, [](AgentScript& s) {
    // Three characters without padding do not make a whole base64 group of four.
    s.edit_params = [](boost::json::object& p) { p["ecdh_pub"] = "abc"; };
  });
  // Unlike a missing nonce, a missing key is fatal, and it is reported with the same kind as a key
  // that cannot be used.
  add("no key", "CryptoError: ", false,
      [](AgentScript& s) { s.edit_params = [](boost::json::object& p) { p.erase("ecdh_pub"); }; });
  add("a key that is no SPKI", "CryptoError: ", false, [](AgentScript& s) {
    // This is well-formed base64, so decoding succeeds and the failure comes from reading the
    // bytes as a key.
    s.edit_params = [](boost::json::object& p) { p["ecdh_pub"] = "AAECAwQFBgc="; };
  });
  add("a P-384 key", "CryptoError: ", false, [](AgentScript& s) {
    s.edit_params = [](boost::json::object& p) {
      // A valid SPKI on another curve: it parses as a key, but the agreement needs P-256.
      testing::Pkey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
      unsigned char* der = nullptr;
      // With der null, i2d_PUBKEY allocates the buffer and returns its length. The buffer belongs
      // to this lambda, which frees it once the base64 text has been made.
      const int length = i2d_PUBKEY(other.get(), &der);
      p["ecdh_pub"] = core::Base64::Encode(std::span<const std::uint8_t>(der, length));
      OPENSSL_free(der);
    };
  });
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::exception_ptr failure;
    auto [connected, record] = Handshake(std::move(c.script), agent_tls_.Pin(), failure);
    std::string seen = "no failure";
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const core::Exception& error) {
      seen = std::string(error.TypeName()) + ": " + error.what();
    }
    EXPECT_EQ(seen.rfind(c.expected, 0), 0u) << seen;
    // An expected text that ends in "failed: " means that no code follows, so the whole message
    // must be equal; a prefix check would also pass with a code appended. "JsonError: " ends in a
    // space too but lacks "failed: ", so it stays a prefix check.
    if (c.expected.back() == ' ' && c.expected.find("failed: ") != std::string::npos) {
      EXPECT_EQ(seen, c.expected);
    }
    // A bad challenge never gets a signature.
    EXPECT_EQ(record.auth.has_value(), c.auth_sent);
    EXPECT_TRUE(record.closed_by_probe);
  }
}

// An absent version is still written as a member with the value null, so the request has the same
// four params either way.
TEST_F(PeerConnectorTest, WritesAnAbsentVersionAsNull) {
  version_.reset();
  std::exception_ptr failure;
  auto [connected, record] = Handshake({}, agent_tls_.Pin(), failure);
  ExpectAccepted(connected, record, failure, "127.0.0.1");
  const std::string& text = record.auth_text;
  EXPECT_EQ(
      text.rfind(
          R"({"jsonrpc":"2.0","id":1,"method":"corvan.peer.auth","params":{"peer_id":"probe-7","ecdh_pub":")",
          0),
      0u)
      << text;
  const std::string tail = R"(","version":null}})";
  // Guards the subtraction below, which would wrap around for a text shorter than the tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_NE(text.find(R"(","signature":")"), std::string::npos) << text;
}

TEST_F(PeerConnectorTest, FailsOnEveryBadReplyToTheAuthentication) {
  struct Case {
    const char* what;
    std::optional<std::string> reply;  // the reply frame's text; none: the agent closes
    bool binary;
    std::string expected;  // the kind's name and the whole message, or its start
    // False for the JsonError cases, where the kind is compared but not the rest of the message.
    bool exact;
  };
  const std::string failed = "InvalidOperation: peer authentication failed: ";
  // The first six cases expect the bare prefix: when no error code can be read from the reply, for
  // whatever reason, the message ends after "failed: ".
  const std::vector<Case> cases = {
      {"no reply", std::nullopt, false, failed, true},
      {"a Binary reply", R"({"jsonrpc":"2.0","id":1,"result":{}})", true, failed, true},
      {"a reply that is no JSON", "{not json", false, failed, true},
      {"a reply that is no message", "[1]", false, failed, true},
      {"an error whose data has no code",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no","data":{}}})", false,
       failed, true},
      {"an error whose data code is null",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no","data":{"code":null}}})",
       false, failed, true},
      // Neither the id nor whether it is a response is examined.
      {"an error under another id",
       R"({"id":7,"method":"x","error":{"code":1,"message":"m","data":{"code":"corvan_timeout"}}})",
       false, failed + "corvan_timeout", true},
      {"a result that is missing", R"({"jsonrpc":"2.0","id":1})", false, "JsonError: ", false},
      {"a result that is null", R"({"jsonrpc":"2.0","id":1,"result":null})", false,
       "JsonError: ", false},
      {"a result that is no object", R"({"jsonrpc":"2.0","id":1,"result":"abc"})", false,
       "JsonError: ", false},
      {"a session id of another type", R"({"jsonrpc":"2.0","id":1,"result":{"session_id":5}})",
       false, "JsonError: ", false},
      {"a null session id", R"({"jsonrpc":"2.0","id":1,"result":{"session_id":null}})", false,
       "InvalidOperation: session id mismatch: the key agreement did not produce the same "
       "credentials",
       true},
      {"no session id", R"({"jsonrpc":"2.0","id":1,"result":{}})", false,
       "InvalidOperation: session id mismatch: the key agreement did not produce the same "
       "credentials",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentScript script;
    // A text here replaces the reply the agent would have made itself; without one the agent
    // closes in its place.
    if (c.reply) {
      script.reply_frame = c.reply;
      script.reply_frame_binary = c.binary;
    } else {
      script.close_instead_of_reply = true;
    }
    std::exception_ptr failure;
    auto [connected, record] = Handshake(std::move(script), agent_tls_.Pin(), failure);
    std::string seen = "no failure";
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const core::Exception& error) {
      seen = std::string(error.TypeName()) + ": " + error.what();
    }
    if (c.exact) {
      EXPECT_EQ(seen, c.expected);
    } else {
      EXPECT_EQ(seen.rfind(c.expected, 0), 0u) << seen;
    }
    // The probe's request was good in each case, so the failure stems from the reply alone.
    EXPECT_TRUE(record.signature_valid);
    // When the agent closes instead of replying, the probe is not the first to close, so that case
    // is left out.
    if (c.reply) {
      EXPECT_TRUE(record.closed_by_probe);
    }
  }
}

TEST_F(PeerConnectorTest, AnAgentSilentAfterTlsFailsAfterTheBoundAndIsDisconnected) {
  auto agent = MakeAgent();
  AgentScript script;
  script.silent = true;
  auto served = agent->Serve(script);
  core::CancelSource caller;
  // The token lets the test check afterwards that the time bound did not cancel the caller's own
  // source.
  auto connecting = StartConnect(agent->Port(), agent_tls_.Pin(), "127.0.0.1", caller.Token());
  // Places the silence after TLS: the bound is still running once the TLS handshake is over.
  agent->TlsDone().wait();
  // The timer has to be pending before the clock moves; one armed after the advance would count
  // from the later time.
  time_.WaitForPending(1);
  // Nine seconds leave the attempt running and the tenth ends it, so the bound covers the whole
  // attempt and does not start afresh after TLS.
  time_.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(connecting.IsDone());
  time_.Advance(std::chrono::seconds(1));
  EXPECT_THROW(connecting.Get(), core::OperationCanceled);
  // A timeout throws the same kind as a cancellation by the caller, who can tell them apart by
  // asking their own source.
  EXPECT_FALSE(caller.IsCancellationRequested());
  const AgentRecord record = served.Get();
  EXPECT_TRUE(record.tls_completed);
  EXPECT_TRUE(record.closed_by_probe);
}

TEST_F(PeerConnectorTest, ThePeerSilentDuringTlsFailsAfterTheBound) {
  // A TCP listener that never speaks TLS.
  testing::TlsTestServer server(
      pool_.GetExecutor(), asio::ip::make_address("127.0.0.1"),
      testing::MakeServerContext(agent_tls_.key.get(), agent_tls_.certificate.get()));
  // The socket has no default constructor, so an optional holds its place until the accept
  // completes. The coroutine and the test share ownership of it.
  auto socket_holder = std::make_shared<std::optional<asio::ip::tcp::socket>>();
  // The coroutine takes parameters instead of captures: parameters are kept in the coroutine's
  // frame, while captures live in the lambda object and end with it.
  auto accept =
      [](testing::TlsTestServer& s,
         std::shared_ptr<std::optional<asio::ip::tcp::socket>> out) -> asio::awaitable<void> {
    out->emplace(co_await s.AcceptTcpAsync());
  };
  auto accepted = core::Spawn(pool_.GetExecutor(), accept(server, socket_holder));
  auto connecting = StartConnect(server.Port(), agent_tls_.Pin());
  // From here on the TCP connection exists and nothing answers the probe's TLS hello.
  accepted.Get();
  asio::ip::tcp::socket& socket = **socket_holder;
  time_.WaitForPending(1);
  time_.Advance(PeerConnector::kConnectBound);
  EXPECT_THROW(connecting.Get(), core::OperationCanceled);
  // The probe closed its end: after its hello, the stream ends.
  char bytes[4096];
  // Starts without an error so that at least one read takes place. The loop discards the probe's
  // hello and stops at the first error, which is how the close shows.
  boost::system::error_code error;
  while (!error) socket.read_some(asio::buffer(bytes), error);
  // Either way of ending the connection counts as closed.
  EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset)
      << error.message();
}

TEST_F(PeerConnectorTest, TheCallersCancellationEndsTheAttempt) {
  auto agent = MakeAgent();
  AgentScript script;
  script.silent = true;
  auto served = agent->Serve(script);
  core::CancelSource caller;
  auto connecting = StartConnect(agent->Port(), agent_tls_.Pin(), "127.0.0.1", caller.Token());
  agent->TlsDone().wait();
  // The clock is not advanced in this test, so the failure can come only from this cancellation.
  caller.Cancel();
  EXPECT_THROW(connecting.Get(), core::OperationCanceled);
  EXPECT_TRUE(served.Get().closed_by_probe);
}

TEST_F(PeerConnectorTest, ARefusedConnectionIsASocketError) {
  std::uint16_t port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // which leaves a port number that nothing listens on.
    asio::ip::tcp::acceptor probe(pool_.GetExecutor(),
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  EXPECT_THROW(StartConnect(port, agent_tls_.Pin()).Get(), core::SocketError);
  // The .invalid domain is reserved and does not resolve, so this covers a failed lookup, which
  // gives the same kind as a refused connection.
  EXPECT_THROW(StartConnect(port, agent_tls_.Pin(), "no-such-host.invalid").Get(),
               core::SocketError);
}

#if !defined(_WIN32)  // Windows cannot read the idle time, interval and count back
TEST(PeerConnectorKeepAliveTest, SetsKeepAliveIdleIntervalAndCount) {
  asio::io_context context;
  // Opened but not connected: the options can be set and read back without a peer.
  asio::ip::tcp::socket socket(context, asio::ip::tcp::v6());
  PeerConnector::SetKeepAlive(socket);
  auto get = [&socket](int level, int name) {
    // A failing getsockopt leaves -1, which equals none of the expected values.
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(socket.native_handle(), level, name, &value, &size);
    return value;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // After 15 idle seconds the kernel probes every 5 seconds and gives up after 3 unanswered
  // probes, so a dead peer is noticed after about 15 + 3 * 5 = 30 seconds.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
}
#endif

TEST(PeerConnectorPinTest, MatchesOnlyTheExactDigestOfTheKey) {
  testing::TestIdentity tls = testing::MakeSelfSigned();
  std::vector<std::uint8_t> pin = tls.Pin();
  EXPECT_TRUE(PeerConnector::MatchesPin(tls.certificate.get(), pin));
  // A missing certificate is a mismatch, not an error.
  EXPECT_FALSE(PeerConnector::MatchesPin(nullptr, pin));
  EXPECT_FALSE(PeerConnector::MatchesPin(tls.certificate.get(), {}));
  EXPECT_FALSE(PeerConnector::MatchesPin(tls.certificate.get(),
                                         std::span<const std::uint8_t>(pin.data(), 31)));
  std::vector<std::uint8_t> longer = pin;
  longer.push_back(0);
  EXPECT_FALSE(PeerConnector::MatchesPin(tls.certificate.get(), longer));
  // Flipping one bit of the last byte shows that the comparison reaches the end of the digest.
  pin[31] ^= 1;
  EXPECT_FALSE(PeerConnector::MatchesPin(tls.certificate.get(), pin));
}

}  // namespace
}  // namespace corvan::link
