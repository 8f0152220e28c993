#include "tessal/probe/config_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/errors.h"
#include "probe_test_util.h"
#include "support/identity/test_keys.h"
#include "tessal/probe/probe_key.h"

namespace tessal::probe {
namespace {

using testing::AgentOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PinOf;
using testing::ScratchDir;
using ::testing::StartsWith;

ProbeFile ParseProbe(const std::string& text) { return ProbeConfigContext::Parse<ProbeFile>(text); }

AgentsCache ParseCache(const std::string& text) {
  return ProbeConfigContext::Parse<AgentsCache>(text);
}

// The JsonError message of reading `text` as T, or a marker when it reads.
template <class T>
std::string ParseError(const std::string& text) {
  // The parsed value is dropped because just the message matters. An exception of another type is
  // not caught here and fails the calling test.
  try {
    ProbeConfigContext::Parse<T>(text);
  } catch (const corvan::core::JsonError& error) {
    return error.what();
  }
  return "(read)";
}

// The key stays the base64 text it was in the file; decoding waits until ImportProbeKey. The
// limits come from the defaults, 100 Mbit/s and 20000 packets per second.
TEST(ProbeFileTest, OnlyIdAndKeyKeepEveryOtherDefault) {
  const ProbeFile file = ParseProbe(R"({"probe_id":"p1","private_key":"a2V5"})");
  EXPECT_EQ(file.probe_id, "p1");
  EXPECT_EQ(file.private_key, "a2V5");
  EXPECT_TRUE(file.bootstrap.empty());
  EXPECT_EQ(file.limits.max_test_mbps, 100.0);
  EXPECT_EQ(file.limits.max_total_pps, 20000);
}

// Members are found by name, not position: limits stands before probe_id here, and spki before
// agent_id.
TEST(ProbeFileTest, ReadsEveryMemberInAnyOrder) {
  const ProbeFile file = ParseProbe(R"({"limits":{"max_test_mbps":2.5,"max_total_pps":7},
      "bootstrap":[{"spki":"pin","tcp_port":443,"host":"h","agent_id":"a1"},{}],
      "private_key":"k","probe_id":"p"})");
  EXPECT_EQ(file.probe_id, "p");
  EXPECT_EQ(file.limits.max_test_mbps, 2.5);
  EXPECT_EQ(file.limits.max_total_pps, 7);
  ASSERT_EQ(file.bootstrap.size(), 2u);
  EXPECT_EQ(file.bootstrap[0].agent_id, "a1");
  EXPECT_EQ(file.bootstrap[0].host, "h");
  EXPECT_EQ(file.bootstrap[0].tcp_port, 443);
  EXPECT_EQ(file.bootstrap[0].spki, "pin");
  // Reading takes the values as they are: an empty entry is still an entry.
  EXPECT_EQ(file.bootstrap[1].tcp_port, 0);
  EXPECT_EQ(file.bootstrap[1].agent_id, "");
}

// A partial limits object is laid over the defaults. If it replaced them, the rate that is not
// named would fall to zero and block every train.
TEST(ProbeFileTest, LimitsWithOnlyThePacketRateKeepTheMbitRate) {
  const ProbeFile file = ParseProbe(R"({"limits":{"max_total_pps":5000}})");
  EXPECT_EQ(file.limits.max_test_mbps, 100.0);
  EXPECT_EQ(file.limits.max_total_pps, 5000);
}

// A match is case-sensitive and belongs to its own level, so the probe_id buried in "extra" must
// not reach the top-level member. Skipping has to pass over whole nested values, not just scalars.
TEST(ProbeFileTest, NamesMatchExactlyAndUnknownMembersAreSkippedAtAnyDepth) {
  const ProbeFile file = ParseProbe(R"({"Probe_id":"x","PROBE_ID":"y","comment":"hello",
      "extra":{"deep":[1,{"probe_id":"z"},[[null]]]},
      "limits":{"note":"n","max_test_mbps":1},
      "bootstrap":[{"agent_id":"a","name":"display","udp_ports":[1,2]}]})");
  EXPECT_EQ(file.probe_id, "");
  EXPECT_EQ(file.limits.max_test_mbps, 1.0);
  ASSERT_EQ(file.bootstrap.size(), 1u);
  EXPECT_EQ(file.bootstrap[0].agent_id, "a");
}

// A later null counts as a value too: it puts "a" back to the default empty string instead of
// leaving it in place.
TEST(ProbeFileTest, RepeatedMemberKeepsTheLastValue) {
  EXPECT_EQ(ParseProbe(R"({"probe_id":"a","probe_id":"b"})").probe_id, "b");
  EXPECT_EQ(ParseProbe(R"({"probe_id":"a","probe_id":null})").probe_id, "");
}

// Two routes lead to the same defaults: null for the whole limits object, and null for each number
// inside it.
TEST(ProbeFileTest, NullReadsAsTheMemberDefault) {
  const ProbeFile file = ParseProbe(R"({"probe_id":null,"private_key":null,"bootstrap":null,
      "limits":null})");
  EXPECT_EQ(file.probe_id, "");
  EXPECT_EQ(file.private_key, "");
  EXPECT_TRUE(file.bootstrap.empty());
  EXPECT_EQ(file.limits.max_test_mbps, 100.0);
  EXPECT_EQ(file.limits.max_total_pps, 20000);

  const ProbeFile limits = ParseProbe(R"({"limits":{"max_test_mbps":null,"max_total_pps":null}})");
  EXPECT_EQ(limits.limits.max_test_mbps, 100.0);
  EXPECT_EQ(limits.limits.max_total_pps, 20000);
}

// Four array elements give two entries. Null elements vanish and later ones move up, so "b" stands
// at position 3 in the text but at index 1 in the result. An object whose members are all null is
// still kept as an entry.
TEST(ProbeFileTest, NullEntriesAreSkippedAndNullEntryMembersReadAsDefaults) {
  const ProbeFile file = ParseProbe(R"({"bootstrap":[null,{"agent_id":null,"host":null,
      "tcp_port":null,"spki":null},null,{"agent_id":"b"}]})");
  ASSERT_EQ(file.bootstrap.size(), 2u);
  EXPECT_EQ(file.bootstrap[0].agent_id, "");
  EXPECT_EQ(file.bootstrap[0].host, "");
  EXPECT_EQ(file.bootstrap[0].tcp_port, 0);
  EXPECT_EQ(file.bootstrap[0].spki, "");
  EXPECT_EQ(file.bootstrap[1].agent_id, "b");
}

// One bad member rejects the document as a whole; no partly filled ProbeFile comes back.
TEST(ProbeFileTest, FaultsMakeTheWholeDocumentInvalid) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The integer rows sit one step outside their type: 2147483648 and -2147483649 miss the 32-bit
  // port, 9223372036854775808 misses the 64-bit packet rate. 4e2 is refused although it equals
  // 400, because an exponent form does not count as an integer. 1e999 is valid JSON but too large
  // for a finite double. Rows without a "$." path pin the wording alone.
  const std::vector<Case> cases = {
      {R"({"bootstrap":[{"tcp_port":"443"}]})", "expected an integer at $.bootstrap[0].tcp_port"},
      {R"({"bootstrap":[{"tcp_port":2147483648}]})", "integer out of range"},
      {R"({"bootstrap":[{"tcp_port":-2147483649}]})", "integer out of range"},
      {R"({"bootstrap":[{"tcp_port":443.5}]})", "expected an integer"},
      {R"({"bootstrap":[{"tcp_port":4e2}]})", "expected an integer"},
      {R"({"limits":{"max_total_pps":9223372036854775808}})", "integer out of range"},
      {R"({"limits":{"max_test_mbps":"100"}})", "expected a number at $.limits.max_test_mbps"},
      {R"({"limits":{"max_test_mbps":1e999}})", "expected a finite number"},
      {R"({"probe_id":7})", "expected a string at $.probe_id"},
      {R"({"probe_id":["p"]})", "expected a string"},
      {R"({"bootstrap":{"agent_id":"a"}})", "expected an array at $.bootstrap"},
      {R"({"bootstrap":["a"]})", "expected an object at $.bootstrap[0]"},
      {R"({"limits":[]})", "expected an object at $.limits"},
      {R"([])", "expected an object"},
      {R"("probe")", "expected an object"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ParseError<ProbeFile>(c.text), HasSubstr(c.message)) << c.text;
  }
}

// Reading is strict JSON: no comments, no trailing commas, nothing after the closing brace, and
// neither empty nor unfinished text. The exact wording is left open, so just the failure is
// checked.
TEST(ProbeFileTest, SyntaxTheParserRefuses) {
  for (const char* text : {R"({"probe_id":"p" /* comment */})", R"({"probe_id":"p",})",
                           R"({"bootstrap":[{},]})", "{\"probe_id\":\"p\"} x", "", "{"}) {
    EXPECT_NE(ParseError<ProbeFile>(text), "(read)") << text;
  }
}

TEST(ProbeFileTest, NestingIsBoundedAtSixtyFourLevels) {
  // The outer object is level one and the loop adds depth - 1 arrays: nested(3) gives
  // {"extra":[[1]]}. So nested(64) is one object around 63 arrays, the deepest text that is
  // accepted. The bound holds even though "extra" is an unknown member whose value is skipped.
  const auto nested = [](int depth) {
    std::string text = R"({"extra":)";
    for (int i = 1; i < depth; ++i) text += "[";
    text += "1";
    for (int i = 1; i < depth; ++i) text += "]";
    return text + "}";
  };
  EXPECT_NO_THROW(ParseProbe(nested(64)));
  EXPECT_NE(ParseError<ProbeFile>(nested(65)), "(read)");
}

// The agents keep the order of the text, "b" before "a", and are not sorted by id.
TEST(AgentsCacheTest, ReadsVersionAndAgentsInOrder) {
  const AgentsCache cache = ParseCache(R"({"version":9,"agents":[{"agent_id":"b"},
      {"agent_id":"a"}]})");
  EXPECT_EQ(cache.version, 9);
  ASSERT_EQ(cache.agents.size(), 2u);
  EXPECT_EQ(cache.agents[0].agent_id, "b");
  EXPECT_EQ(cache.agents[1].agent_id, "a");
  // A null list and a list of nulls both end as an empty list, not as an error.
  EXPECT_EQ(ParseCache(R"({"version":null,"agents":null})").agents.size(), 0u);
  EXPECT_EQ(ParseCache(R"({"agents":[null,null]})").agents.size(), 0u);
  EXPECT_THAT(ParseError<AgentsCache>(R"({"version":"9"})"), HasSubstr("expected an integer"));
}

// The exact text is compared, so renaming or reordering members of the written types breaks this
// test.
TEST(AgentsCacheTest, IsWrittenCompactInDeclarationOrderAndReadsBack) {
  AgentsCache cache;
  cache.version = 7;
  // The quote and the line feed must come out escaped, or the text could not be read back.
  cache.agents = {BootstrapAgent{"a1", "h1", 443, "p1"}, BootstrapAgent{"a\"2", "h\n2", 65535, ""}};
  const std::string text = ProbeConfigContext::Write(cache);
  EXPECT_EQ(text,
            R"({"version":7,"agents":[{"agent_id":"a1","host":"h1","tcp_port":443,"spki":"p1"},)"
            R"({"agent_id":"a\"2","host":"h\n2","tcp_port":65535,"spki":""}]})");
  const AgentsCache again = ParseCache(text);
  EXPECT_EQ(again.version, 7);
  ASSERT_EQ(again.agents.size(), 2u);
  EXPECT_EQ(again.agents[1].agent_id, "a\"2");
  EXPECT_EQ(again.agents[1].host, "h\n2");
  // Default values are written out rather than left out, so an empty cache still names both
  // members.
  EXPECT_EQ(ProbeConfigContext::Write(AgentsCache{}), R"({"version":0,"agents":[]})");
}

// The test framework builds a new fixture for each test, so each one gets its own ScratchDir
// object.
class ConfigFileLoadTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

// EF BB BF is the UTF-8 byte order mark. It is not JSON white space, so Load has to drop it before
// parsing.
TEST_F(ConfigFileLoadTest, ByteOrderMarkReadsLikeNone) {
  const std::string text = R"({"probe_id":"p","bootstrap":[{"agent_id":"a","tcp_port":1}]})";
  testing::WriteFile(dir_.File("plain.json"), text);
  testing::WriteFile(dir_.File("bom.json"), "\xEF\xBB\xBF" + text);
  const ProbeFile plain = ProbeConfigContext::Load<ProbeFile>(dir_.File("plain.json"));
  const ProbeFile bom = ProbeConfigContext::Load<ProbeFile>(dir_.File("bom.json"));
  EXPECT_EQ(bom.probe_id, plain.probe_id);
  ASSERT_EQ(bom.bootstrap.size(), 1u);
  EXPECT_EQ(bom.bootstrap[0].agent_id, "a");
}

TEST_F(ConfigFileLoadTest, FileFaultsCarryThePath) {
  // Returns the message of a failed load, or a marker when the file loads, so that an unexpected
  // success shows up as a text mismatch.
  const auto load_error = [](const std::string& path) -> std::string {
    try {
      ProbeConfigContext::Load<ProbeFile>(path);
    } catch (const corvan::core::InvalidData& error) {
      return error.what();
    }
    return "(loaded)";
  };
  // This name is never written, which makes the missing file certain.
  const std::string missing = dir_.File("missing.json");
  EXPECT_EQ(load_error(missing), "config file " + missing + " does not exist");
  // A lone null is valid JSON but holds no settings. It gets its own message instead of the
  // "expected an object" that [] gets when parsed.
  testing::WriteFile(dir_.File("null.json"), "null");
  EXPECT_EQ(load_error(dir_.File("null.json")), dir_.File("null.json") + " is empty");
  testing::WriteFile(dir_.File("quoted.json"), R"({"bootstrap":[{"tcp_port":"443"}]})");
  // The text after "expected an integer" is left open, since the parser adds the JSON path there.
  EXPECT_THAT(load_error(dir_.File("quoted.json")),
              StartsWith(dir_.File("quoted.json") + " is not valid: expected an integer"));
  testing::WriteFile(dir_.File("comment.json"), "{} // note");
  EXPECT_THAT(load_error(dir_.File("comment.json")), HasSubstr(" is not valid: "));
}

TEST_F(ConfigFileLoadTest, ParserMessageNeverQuotesTheKey) {
  const std::string key = "SECRETKEYMATERIALxyz0123456789";
  // The invalid escape \q follows directly after the key, so the parser stops where an excerpt of
  // the input around the error would show key text.
  testing::WriteFile(dir_.File("bad.json"), R"({"probe_id":"p","private_key":")" + key + R"(\q"})");
  try {
    ProbeConfigContext::Load<ProbeFile>(dir_.File("bad.json"));
    FAIL() << "loaded";
  } catch (const corvan::core::InvalidData& error) {
    const std::string message = error.what();
    // Slides a window of four characters over the key, so a partial quote is caught as well as a
    // full one. With 30 characters, i runs from 0 to 26.
    for (std::size_t i = 0; i + 4 <= key.size(); ++i) {
      EXPECT_THAT(message, ::testing::Not(HasSubstr(key.substr(i, 4)))) << message;
    }
  }
}

// ---- the private key ----

// No four characters in a row of `key` appear in `message`.
// Any eight characters in a row of the key: a quoted key shows at once, while a random key of
// 1,600 base64 characters still shares four characters with an English text now and then.
void ExpectNoKeyText(const std::string& message, const std::string& key) {
  // The bound adds to i instead of subtracting from the size: key.size() - 8 is unsigned and would
  // wrap to a huge number for a key under eight characters.
  for (std::size_t i = 0; i + 8 <= key.size(); ++i) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // key.
    ASSERT_EQ(message.find(key.substr(i, 8)), std::string::npos)
        << "message quotes the key: " << message;
  }
}

// Takes the text by value because ImportProbeKey empties the string it is given. The caller keeps
// its own copy and can still search the message for it.
std::string ImportError(std::string text) {
  try {
    ImportProbeKey(text);
  } catch (const corvan::core::InvalidData& error) {
    EXPECT_TRUE(text.empty());  // wiped on failure too
    return error.what();
  }
  return "(imported)";
}

// A good import has two results: an identity whose public half matches the generated key, and an
// emptied input string.
TEST(ProbeKeyTest, ValidKeyImportsAndTheTextIsWiped) {
  using namespace corvan::identity::testing;
  const Pkey key = GenerateEc("P-256");
  // The expected form is the DER bytes of a PKCS#8 private key, wrapped in base64.
  const Bytes der = Pkcs8(key.get());
  std::string text = corvan::core::Base64::Encode(der);
  // White space between characters is skipped.
  text.insert(10, "\n  ");
  const corvan::identity::NodeIdentity identity = ImportProbeKey(text);
  EXPECT_EQ(identity.PublicKeySpki(), Spki(key.get()));
  EXPECT_TRUE(text.empty());
}

// The inputs fail at successive stages: the base64 alphabet, the base64 length, the key structure,
// and last the key type. The message of each stage must be free of key text.
TEST(ProbeKeyTest, ErrorTextsHoldNoneOfTheKey) {
  using namespace corvan::identity::testing;
  const std::string good = corvan::core::Base64::Encode(Pkcs8(GenerateEc("P-256").get()));

  // Not base64: one character outside the alphabet.
  std::string bad_char = good;
  // Position 20 lies inside the text, so valid key characters stand on both sides of the fault and
  // could be quoted from either.
  bad_char[20] = '!';
  const std::string m1 = ImportError(bad_char);
  EXPECT_THAT(m1, StartsWith("private_key is not a valid PKCS#8 key: "));
  ExpectNoKeyText(m1, bad_char);

  // Base64, but the length is off.
  const std::string truncated = good.substr(0, good.size() - 3);
  const std::string m2 = ImportError(truncated);
  EXPECT_THAT(m2, StartsWith("private_key is not a valid PKCS#8 key: "));
  ExpectNoKeyText(m2, truncated);

  // Valid base64 of bytes that are no PKCS#8 key.
  const std::string noise = corvan::core::Base64::Encode(Bytes(96, 0x5A));
  const std::string m3 = ImportError(noise);
  EXPECT_THAT(m3, StartsWith("private_key is not a valid PKCS#8 key: "));
  ExpectNoKeyText(m3, noise);

  // A key of another type.
  const std::string rsa = corvan::core::Base64::Encode(Pkcs8(GenerateRsa().get()));
  const std::string m4 = ImportError(rsa);
  EXPECT_THAT(m4, HasSubstr("not an EC key"));
  ExpectNoKeyText(m4, rsa);

  // An empty text is an invalid key like the others, not a silent "no key".
  EXPECT_THAT(ImportError(""), StartsWith("private_key is not a valid PKCS#8 key: "));
}

TEST(ProbeKeyTest, KnownWrongFormsAreNamedWithTheCommandThatFixesThem) {
  using namespace corvan::identity::testing;
  const Pkey key = GenerateEc("P-256");
  const std::string body = corvan::core::Base64::Encode(Pkcs8(key.get()));
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  pem += "-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string text;
    const char* cause;  // nullptr: no known wrong form
  };
  const std::vector<Case> cases = {
      {"SEC1 EC key", corvan::core::Base64::Encode(TypeSpecificDer(key.get())),
       "; it is a SEC1 EC private key, not PKCS#8; convert it with: "},
      {"encrypted PKCS#8 key", corvan::core::Base64::Encode(EncryptedPkcs8(key.get())),
       "; it is an encrypted PKCS#8 key, and the probe takes only an unencrypted one; decrypt it "
       "with: "},
      {"whole PEM block", pem,
       "; it is a whole PEM block, and private_key takes only the base64 "
       "text of the DER key on one line; make it with: "},
      {"other bytes", corvan::core::Base64::Encode(Bytes(96, 0x5A)), nullptr},
      {"RSA key", corvan::core::Base64::Encode(Pkcs8(GenerateRsa().get())), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = ImportError(c.text);
    EXPECT_THAT(message, StartsWith("private_key is not a valid PKCS#8 key: "));
    ExpectNoKeyText(message, c.text);
    if (c.cause == nullptr) {
      EXPECT_THAT(message, Not(HasSubstr(kKeyFixCommand)));
      continue;
    }
    // The library's or the decoder's reason first, then the cause and the command.
    EXPECT_THAT(message, HasSubstr(std::string(c.cause) + kKeyFixCommand));
    EXPECT_THAT(message, EndsWith(kKeyFixCommand));
  }
}

// ---- agent lists ----

TEST(AgentCheckTest, EachRuleOfAnEntry) {
  // One entry and the reason CheckAgent must give for it. The reason carries no "agent N:" prefix;
  // that is added when a list is checked.
  struct Case {
    BootstrapAgent agent;
    const char* reason;  // nullptr: usable
  };
  const std::string pin = PinOf(1);
  std::string almost_pin = pin;
  // 32 bytes take 43 characters plus one "=". 43 characters carry 258 bits, two more than the 256
  // needed, and those two must be zero. Index 42 is the last of the 43, and "B" stands for 1,
  // which sets the lowest spare bit.
  almost_pin[42] = 'B';  // leaves a set bit after the 32 bytes
  // Lengths count characters, not bytes: C3 A9 is one character in two bytes, so with 127 more it
  // makes 128 and passes at 129 bytes. C2 85 is the control character U+0085, C2 A0 is the
  // no-break space, and FF never occurs in UTF-8. A tab is reported as a control character, not as
  // a space. 33 bytes encode to 44 characters, as many as a valid pin, so the decoded length has
  // to be checked.
  const std::vector<Case> cases = {
      {{"a", "h", 1, pin}, nullptr},
      {{"a", "h", 65535, pin}, nullptr},
      {{std::string(128, 'x'), std::string(253, 'y'), 443, pin}, nullptr},
      {{"\xC3\xA9" + std::string(127, 'x'), "h\xC3\xA9", 443, pin}, nullptr},  // characters
      {{"", "h", 1, pin}, "agent_id is empty"},
      {{std::string(129, 'x'), "h", 1, pin}, "agent_id is longer than 128 characters"},
      {{"a\nb", "h", 1, pin}, "agent_id holds a control character"},
      {{"a\x7F", "h", 1, pin}, "agent_id holds a control character"},
      {{"a\xC2\x85", "h", 1, pin}, "agent_id holds a control character"},
      {{"a\xFF", "h", 1, pin}, "agent_id is not valid UTF-8"},
      {{"a", "", 1, pin}, "host is empty"},
      {{"a", std::string(254, 'y'), 1, pin}, "host is longer than 253 characters"},
      {{"a", "h h", 1, pin}, "host holds a space"},
      {{"a", "h\xC2\xA0", 1, pin}, "host holds a space"},
      {{"a", "h\t", 1, pin}, "host holds a control character"},
      {{"a", "h", 0, pin}, "tcp_port is not in 1..65535"},
      {{"a", "h", 65536, pin}, "tcp_port is not in 1..65535"},
      {{"a", "h", -443, pin}, "tcp_port is not in 1..65535"},
      {{"a", "h", 1, ""}, "spki is not base64 of 32 bytes"},
      {{"a", "h", 1, pin.substr(0, 43)}, "spki is not base64 of 32 bytes"},
      {{"a", "h", 1, " " + pin.substr(1)}, "spki is not base64 of 32 bytes"},
      {{"a", "h", 1, almost_pin}, "spki is not base64 of 32 bytes"},
      {{"a", "h", 1, corvan::core::Base64::Encode(std::vector<std::uint8_t>(33, 1))},
       "spki is not base64 of 32 bytes"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> reason = CheckAgent(c.agent);
    // A usable entry gives no value at all. For the others, the marker "(usable)" makes a missing
    // reason readable in the failure text.
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason.has_value()) << c.agent.agent_id << ": " << reason.value_or("");
    } else {
      EXPECT_EQ(reason.value_or("(usable)"), c.reason) << c.agent.agent_id;
    }
  }
}

// CheckAgentList reports one problem for the whole list, or nothing. An empty list is valid.
TEST(AgentCheckTest, WholeListRules) {
  std::vector<BootstrapAgent> list = {AgentOf("a"), AgentOf("b")};
  EXPECT_FALSE(CheckAgentList(list).has_value());
  EXPECT_FALSE(CheckAgentList({}).has_value());

  // The id alone makes a repeat: the port differs from the first "a" and the entry is still
  // refused. Positions count from zero, so the third entry is "agent 2".
  list.push_back(AgentOf("a", 9000));
  EXPECT_EQ(CheckAgentList(list).value_or(""), "agent 2: agent_id repeats an earlier agent");

  // Replacing the repeated entry leaves the port as the list's one fault.
  list.back() = AgentOf("c", 0);
  EXPECT_EQ(CheckAgentList(list).value_or(""), "agent 2: tcp_port is not in 1..65535");

  // 1024 is the last size that passes. One more refuses the list as a whole, and the message names
  // no position.
  std::vector<BootstrapAgent> many;
  for (int i = 0; i < 1024; ++i) many.push_back(AgentOf("agent-" + std::to_string(i)));
  EXPECT_FALSE(CheckAgentList(many).has_value());
  many.push_back(AgentOf("one-more"));
  EXPECT_EQ(CheckAgentList(many).value_or(""), "the list holds more than 1024 agents");
}

// Unlike CheckAgentList, this keeps what is good and records why each other entry was left out, so
// one bad entry does not cost the list.
TEST(AgentCheckTest, SelectUsableSkipsBadRepeatedAndSurplusEntries) {
  std::vector<BootstrapAgent> list = {AgentOf("a"), AgentOf("", 1), AgentOf("b"), AgentOf("a", 2)};
  for (int i = 0; i < 1030; ++i)
    list.push_back(AgentOf(std::string("x").append(std::to_string(i))));
  const UsableAgents usable = SelectUsableAgents(list);
  ASSERT_EQ(usable.agents.size(), 1024u);
  EXPECT_EQ(usable.agents[0].agent_id, "a");
  EXPECT_EQ(usable.agents[1].agent_id, "b");
  EXPECT_EQ(usable.agents[2].agent_id, "x0");
  // The list has 4 + 1030 = 1034 entries. "a" and "b" are kept, so 1022 of the x entries fill the
  // 1024 places and the last 8 are surplus. Together with the empty id and the repeated "a" that
  // makes 10 skipped.
  ASSERT_EQ(usable.skipped.size(), 2u + 8u);
  EXPECT_EQ(usable.skipped[0].index, 1u);
  EXPECT_EQ(usable.skipped[0].reason, "agent 1: agent_id is empty");
  EXPECT_EQ(usable.skipped[1].reason, "agent 3: agent_id repeats an earlier agent");
  // Indexes refer to the input list, not the result: the first surplus entry is x1022, which
  // stands after the four leading entries at 1026.
  EXPECT_EQ(usable.skipped[2].index, 4u + 1022u);
  EXPECT_THAT(usable.skipped[2].reason, HasSubstr("already holds 1024 agents"));
}

// Converting a double outside the range of the integer type is undefined behaviour in C++, so the
// bounds must be tested before the cast.
TEST(LimitConversionTest, ClampsWhereAConversionWouldOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(ClampToInt64(0.0), 0);
  EXPECT_EQ(ClampToInt64(20000.9), 20000);
  EXPECT_EQ(ClampToInt64(-1.9), -1);
  EXPECT_EQ(ClampToInt64(1e300), kMax);
  // This is 2^63, one above kMax. kMax itself has no exact double and rounds up to this value, so
  // a plain "greater than kMax" test in doubles would let it through to the cast.
  EXPECT_EQ(ClampToInt64(9223372036854775808.0), kMax);
  // The largest double below 2^63, which is 1024 less. It fits and must convert exactly instead of
  // being clamped.
  EXPECT_EQ(ClampToInt64(9223372036854774784.0), 9223372036854774784);
  // -2^63 is exact as a double and is a valid int64 value.
  EXPECT_EQ(ClampToInt64(-9223372036854775808.0), kMin);
  EXPECT_EQ(ClampToInt64(-1e300), kMin);
  EXPECT_EQ(ClampToInt64(std::numeric_limits<double>::infinity()), kMax);
  // NaN compares false with every bound, so range tests alone would let it reach the cast. It
  // needs a case of its own.
  EXPECT_EQ(ClampToInt64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(ClampToInt32(kMax), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(ClampToInt32(kMin), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(ClampToInt32(-5), -5);
}

TEST(LimitConversionTest, UdpTrainRatesAgainstTheLimits) {
  const ProbeLimits limits;
  // The rate is bits per second over 8, then over the packet size: 100 Mbit/s is 12,500,000 bytes
  // per second, and divided by 625 that gives 20000.
  EXPECT_EQ(UdpTrainPacketRate(100.0, 625), 20000);
  EXPECT_TRUE(AllowsUdpTrain(limits, 100.0, 625));  // equal passes
  EXPECT_EQ(UdpTrainPacketRate(100.0, 500), 25000);
  EXPECT_FALSE(AllowsUdpTrain(limits, 100.0, 500));    // too many packets
  // With 10000-byte packets the rate is just 1256 per second, so the Mbit/s limit alone refuses
  // this train.
  EXPECT_FALSE(AllowsUdpTrain(limits, 100.5, 10000));  // too many Mbit/s
  EXPECT_EQ(UdpTrainPacketRate(1.0, 0), 125000);       // size below 1 counts as 1
  EXPECT_EQ(UdpTrainPacketRate(1.0, -7), 125000);
  // 0.001 Mbit/s is 125 bytes per second, about 0.08 packets of 1500 bytes.
  EXPECT_EQ(UdpTrainPacketRate(0.001, 1500), 0);  // truncated
  // Limits from probe.json are taken as they are; a rate beyond 64 bits saturates instead of
  // overflowing its conversion.
  const ProbeLimits huge{1e308, std::numeric_limits<std::int64_t>::max()};
  EXPECT_EQ(UdpTrainPacketRate(1e308, 1), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(AllowsUdpTrain(huge, 1e308, 1));
  EXPECT_FALSE(AllowsUdpTrain(limits, 1e308, 1));
}

}  // namespace
}  // namespace tessal::probe
