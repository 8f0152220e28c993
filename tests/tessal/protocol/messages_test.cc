#include "tessal/protocol/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/json.h"
#include "support/protocol/record_test_util.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::protocol {
namespace {

using test_support::ExpectRoundTrip;
using test_support::JsonErrorOf;
using test_support::ReadOne;

using corvan::core::JsonError;
using corvan::core::NodeId;
using testing::HasSubstr;

// ---- golden texts, one per record ----

TEST(ControlMessageJsonTest, ClockParams) {
  EXPECT_EQ(TessalJsonContext::Write(ClockParams{.probe_mono_us = 1234}),
            R"({"probe_mono_us":1234})");
  // Zero is written out, so the member is present even for a default record.
  EXPECT_EQ(TessalJsonContext::Write(ClockParams{}), R"({"probe_mono_us":0})");
  // The lowest 64-bit value, which a reader that parses the digits first and negates afterwards
  // could overflow on.
  ExpectRoundTrip<ClockParams>(R"({"probe_mono_us":-9223372036854775808})");
  EXPECT_THAT(
      JsonErrorOf([] { (void)TessalJsonContext::Parse<ClockParams>(R"({"probe_mono_us":"5"})"); }),
      HasSubstr("expected an integer at $.probe_mono_us"));
  // Names are case-sensitive, so this member counts as unknown and is skipped without an error;
  // the field keeps its default of 0.
  EXPECT_EQ(ReadOne<ClockParams>(R"({"Probe_Mono_Us":5})").probe_mono_us, 0);
}

TEST(ControlMessageJsonTest, ClockResult) {
  // The value needs more than 32 bits, so a narrower field on the way would change it.
  EXPECT_EQ(ReadOne<ClockResult>(R"({"agent_mono_us":987654321012})").agent_mono_us, 987654321012);
  ExpectRoundTrip<ClockResult>(R"({"agent_mono_us":9223372036854775807})");
}

TEST(ControlMessageJsonTest, ProbeAgentsParams) {
  EXPECT_EQ(TessalJsonContext::Write(ProbeAgentsParams{.have_version = 41}),
            R"({"have_version":41})");
  ExpectRoundTrip<ProbeAgentsParams>(R"({"have_version":0})");
}

TEST(ControlMessageJsonTest, ProbeAgentsResult) {
  constexpr std::string_view kGolden =
      R"({"version":2,"agents":[{"agent_id":"a1","name":"Frankfurt","host":"agent.example",)"
      R"("tcp_port":7000,"udp_ports":[9000,9001],"spki":"q83vEjRWeJA="}]})";
  const auto result = ReadOne<ProbeAgentsResult>(kGolden);
  EXPECT_EQ(result.version, 2);
  // Both the list and each element in it are optional. The two assertions stop the test before an
  // absent list or a missing first element is dereferenced below.
  ASSERT_TRUE(result.agents.has_value());
  ASSERT_EQ(result.agents->size(), 1u);
  const AgentEndpoint& agent = *result.agents->at(0);
  EXPECT_EQ(agent.agent_id, NodeId("a1"));
  EXPECT_EQ(agent.name, "Frankfurt");
  EXPECT_EQ(agent.host, "agent.example");
  EXPECT_EQ(agent.tcp_port, 7000);
  EXPECT_EQ(agent.udp_ports, (std::vector<std::int32_t>{9000, 9001}));
  EXPECT_EQ(agent.spki, "q83vEjRWeJA=");
  ExpectRoundTrip<ProbeAgentsResult>(kGolden);
}

TEST(ControlMessageJsonTest, ProbeAgentsResultSkipsUnknownMembers) {
  // The text has unknown members at two levels, one with nested content, and lacks name and
  // udp_ports. Reading drops the former and fills the latter with defaults, so writing gives a
  // different text from the one read.
  const auto result = ReadOne<ProbeAgentsResult>(
      R"({"version":2,"agents":[{"agent_id":"a1","host":"h","tcp_port":7000,"spki":"x",)"
      R"("extra":{"y":[1,2]}}],"note":1})");
  ASSERT_EQ(result.agents->size(), 1u);
  const AgentEndpoint& agent = *result.agents->at(0);
  EXPECT_EQ(agent.name, "");
  EXPECT_EQ(agent.udp_ports, std::vector<std::int32_t>());
  EXPECT_EQ(TessalJsonContext::Write(result),
            R"({"version":2,"agents":[{"agent_id":"a1","name":"","host":"h","tcp_port":7000,)"
            R"("udp_ports":[],"spki":"x"}]})");
}

TEST(ControlMessageJsonTest, LineTaskSet) {
  constexpr std::string_view kGolden =
      R"({"version":3,"tasks":[{"id":"t1","kind":"udp_echo","params":{"rate_hz":10,"size":64},)"
      R"("stream_id":4294967295,"port":7443},{"id":"t2","kind":"tcp_echo","params":{},)"
      R"("stream_id":2,"port":7444}],"udp_ports":[7443],"tcp_ports":[7444,7445]})";
  const auto set = ReadOne<LineTaskSet>(kGolden);
  EXPECT_EQ(set.version, 3);
  ASSERT_EQ(set.tasks->size(), 2u);
  const LineTask& first = *set.tasks->at(0);
  EXPECT_EQ(first.id, TaskId("t1"));
  EXPECT_EQ(first.kind, "udp_echo");
  // Objects in Boost.JSON compare without regard to the order of their members, so this checks the
  // content only; the order is covered by the round trip below.
  EXPECT_EQ(boost::json::value(*first.params), boost::json::parse(R"({"rate_hz":10,"size":64})"));
  // The highest value of an unsigned 32-bit field; a signed one could not hold it.
  EXPECT_EQ(first.stream_id, 4294967295u);
  EXPECT_EQ(first.port, 7443);
  EXPECT_EQ(set.tcp_ports, (std::vector<std::int32_t>{7444, 7445}));
  ExpectRoundTrip<LineTaskSet>(kGolden);
}

TEST(ControlMessageJsonTest, LineTaskSetWithOnlyAVersionHasEmptyLists) {
  const auto set = ReadOne<LineTaskSet>(R"({"version":3})");
  EXPECT_EQ(set.version, 3);
  // An absent list reads as a present but empty one. Only an explicit null leaves the optional
  // without a value, as the null tests further down show.
  ASSERT_TRUE(set.tasks.has_value());
  EXPECT_TRUE(set.tasks->empty());
  EXPECT_EQ(set.udp_ports, std::vector<std::int32_t>());
  EXPECT_EQ(set.tcp_ports, std::vector<std::int32_t>());
  EXPECT_EQ(TessalJsonContext::Write(set),
            R"({"version":3,"tasks":[],"udp_ports":[],"tcp_ports":[]})");
}

TEST(ControlMessageJsonTest, LineTaskWithoutIdCarriesNull) {
  // A default task can be written, but its null id makes the text unreadable, because a null id is
  // refused on reading.
  EXPECT_EQ(TessalJsonContext::Write(LineTask{}),
            R"({"id":null,"kind":"","params":{},"stream_id":0,"port":0})");
}

TEST(ControlMessageJsonTest, TestPhaseStartParams) {
  constexpr std::string_view kGolden =
      R"({"test_id":"x-1","phase":2,"kind":"udp_train","params":{"mbps":12.5,"direction":"rev"},)"
      R"("stream_id":77,"duration_s":10,"port":7443})";
  const auto start = ReadOne<TestPhaseStartParams>(kGolden);
  EXPECT_EQ(start.test_id, TestId("x-1"));
  EXPECT_EQ(start.phase, 2);
  EXPECT_EQ(start.kind, "udp_train");
  // as_double does not convert, so the parameter must have been stored as a floating-point number.
  EXPECT_EQ(start.params->at("mbps").as_double(), 12.5);
  EXPECT_EQ(start.stream_id, 77u);
  // The JSON member is named duration_s and the field duration_seconds.
  EXPECT_EQ(start.duration_seconds, 10);
  EXPECT_EQ(start.port, 7443);
  ExpectRoundTrip<TestPhaseStartParams>(kGolden);
}

TEST(ControlMessageJsonTest, TestPhaseStartResult) {
  EXPECT_EQ(TessalJsonContext::Write(TestPhaseStartResult{.accepted = true}),
            R"({"accepted":true})");
  EXPECT_EQ(TessalJsonContext::Write(TestPhaseStartResult{}), R"({"accepted":false})");
  EXPECT_EQ(TessalJsonContext::Write(TestPhaseStartResult{.reason = "budget_exceeded"}),
            R"({"accepted":false,"reason":"budget_exceeded"})");
  ExpectRoundTrip<TestPhaseStartResult>(R"({"accepted":true})");
}

TEST(ControlMessageJsonTest, TestPhaseEndParams) {
  constexpr std::string_view kGolden =
      R"({"test_id":"x-1","phase":2,"stream_id":77,"sent_count":120000})";
  const auto end = ReadOne<TestPhaseEndParams>(kGolden);
  EXPECT_EQ(end.test_id, TestId("x-1"));
  EXPECT_EQ(end.phase, 2);
  EXPECT_EQ(end.stream_id, 77u);
  EXPECT_EQ(end.sent_count, 120000);
  ExpectRoundTrip<TestPhaseEndParams>(kGolden);
}

TEST(ControlMessageJsonTest, TestPhaseEndResultAlwaysCarriesItsMember) {
  // No fragments is written as an explicit 0, so a reader need not tell an absent count from an
  // empty one.
  EXPECT_EQ(TessalJsonContext::Write(TestPhaseEndResult{}), R"({"fragments":0})");
  EXPECT_EQ(TessalJsonContext::Write(TestPhaseEndResult{.fragments = 3}), R"({"fragments":3})");
  ExpectRoundTrip<TestPhaseEndResult>(R"({"fragments":3})");
}

TEST(ControlMessageJsonTest, TestAbortParams) {
  EXPECT_EQ(ReadOne<TestAbortParams>(R"({"test_id":"x-1"})").test_id, TestId("x-1"));
  ExpectRoundTrip<TestAbortParams>(R"({"test_id":"x-1"})");
  EXPECT_EQ(TessalJsonContext::Write(TestAbortParams{}), R"({"test_id":null})");
}

// ---- the reading and writing rules, as a table over one record ----

struct RuleCase {
  // Shown through SCOPED_TRACE, so a failing row can be found by its rule.
  const char* name;
  // Parsed as TestPhaseStartParams, the one record all rows share.
  const char* input;
  // The record written back, or empty when the read must fail.
  const char* written;
  // A part of the error message when the read must fail.
  const char* error = "";
};

// The record as written when no member was supplied, with every member at its default. It is
// handed to the table as a C string through data(), which works because the view covers a whole
// literal and so ends in a zero.
constexpr std::string_view kDefaults =
    R"({"test_id":null,"phase":0,"kind":"","params":{},"stream_id":0,"duration_s":0,"port":0})";

// Each row is one rule. A repeated parameter keeps its first position but takes the last value: a
// 1, b 2, a 3 becomes a 3, b 2. Integers must be written as integers, so 1.0 and 1e0 fail although
// their value is whole. The range rows sit at the edges: -2147483648 is read as a phase and
// 2147483648 is one too many. Rows with an empty error leave the parser's message open.
const RuleCase kRuleCases[] = {
    {"absent members keep defaults", "{}", kDefaults.data()},
    {"a null string is left out", R"({"test_id":"t","kind":null})",
     R"({"test_id":"t","phase":0,"params":{},"stream_id":0,"duration_s":0,"port":0})"},
    {"a null map is left out", R"({"test_id":"t","params":null})",
     R"({"test_id":"t","phase":0,"kind":"","stream_id":0,"duration_s":0,"port":0})"},
    {"a repeated member keeps its last value",
     R"({"phase":1,"test_id":"a","phase":2,"test_id":"b"})",
     R"({"test_id":"b","phase":2,"kind":"","params":{},"stream_id":0,"duration_s":0,"port":0})"},
    {"a later null overwrites a value", R"({"kind":"udp_echo","kind":null,"test_id":"t"})",
     R"({"test_id":"t","phase":0,"params":{},"stream_id":0,"duration_s":0,"port":0})"},
    {"names match case-sensitively", R"({"Phase":5,"KIND":"x","test_id":"t"})",
     R"({"test_id":"t","phase":0,"kind":"","params":{},"stream_id":0,"duration_s":0,"port":0})"},
    {"unknown members are skipped however deep",
     R"({"x":{"y":[1,{"z":null,"w":[[[]]]}]},"test_id":"t","port":9,"more":"text"})",
     R"({"test_id":"t","phase":0,"kind":"","params":{},"stream_id":0,"duration_s":0,"port":9})"},
    {"params keep text order and null values",
     R"({"test_id":"t","params":{"rate_hz":100,"direction":"fwd","size":null}})",
     R"({"test_id":"t","phase":0,"kind":"","params":{"rate_hz":100,"direction":"fwd","size":null},)"
     R"("stream_id":0,"duration_s":0,"port":0})"},
    {"a repeated parameter keeps its last value", R"({"test_id":"t","params":{"a":1,"b":2,"a":3}})",
     R"({"test_id":"t","phase":0,"kind":"","params":{"a":3,"b":2},"stream_id":0,"duration_s":0,)"
     R"("port":0})"},
    {"parameter values are kept as they are",
     R"({"test_id":"t","params":{"n":{"deep":[1,"x",true]},"e":[],"s":"1e3"}})",
     R"({"test_id":"t","phase":0,"kind":"","params":{"n":{"deep":[1,"x",true]},"e":[],"s":"1e3"},)"
     R"("stream_id":0,"duration_s":0,"port":0})"},
    {"the highest stream id", R"({"test_id":"t","stream_id":4294967295})",
     R"({"test_id":"t","phase":0,"kind":"","params":{},"stream_id":4294967295,"duration_s":0,)"
     R"("port":0})"},
    {"the lowest phase", R"({"test_id":"t","phase":-2147483648})",
     R"({"test_id":"t","phase":-2147483648,"kind":"","params":{},"stream_id":0,"duration_s":0,)"
     R"("port":0})"},
    {"a null id", R"({"test_id":null})", "", "id must be a string"},
    {"a number as id", R"({"test_id":5})", "", "expected a string at $.test_id"},
    {"a negative stream id", R"({"stream_id":-1})", "", "integer out of range at $.stream_id"},
    {"a stream id past 32 bits", R"({"stream_id":4294967296})", "",
     "integer out of range at $.stream_id"},
    {"a stream id with a fraction", R"({"stream_id":1.0})", "", "expected an integer"},
    {"a phase with an exponent", R"({"phase":1e0})", "", "expected an integer at $.phase"},
    {"a phase past 32 bits", R"({"phase":2147483648})", "", "integer out of range at $.phase"},
    {"a quoted number", R"({"phase":"5"})", "", "expected an integer at $.phase"},
    {"a null number", R"({"phase":null})", "", "expected an integer at $.phase"},
    {"a number as string", R"({"kind":5})", "", "expected a string at $.kind"},
    {"an array as map", R"({"params":[]})", "", "expected an object at $.params"},
    {"an array as record", "[]", "", "expected an object"},
    {"a trailing comma", R"({"phase":1,})", "", ""},
    {"a comment", R"({"phase":1 /* x */})", "", ""},
    {"NaN", R"({"port":NaN})", "", ""},
    {"text after the document", R"({"phase":1} {})", "", ""},
};

TEST(ControlMessageJsonTest, ReadingRules) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    // An empty written text marks a row whose read must fail.
    if (*c.written != '\0') {
      // Declared outside the assertion so that the parsed record is still there for the comparison
      // after it.
      std::optional<TestPhaseStartParams> record;
      ASSERT_NO_THROW(record = TessalJsonContext::Parse<TestPhaseStartParams>(c.input));
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(TessalJsonContext::Write(*record), c.written);
    } else {
      EXPECT_THAT(
          JsonErrorOf([&] { (void)TessalJsonContext::Parse<TestPhaseStartParams>(c.input); }),
          HasSubstr(c.error));
      // Needed besides the message check: JsonErrorOf gives "(no error)" when the read succeeds,
      // and any text contains the empty string. For rows without an expected message this line
      // alone proves that the read fails, and with the right type.
      EXPECT_THROW((void)TessalJsonContext::Parse<TestPhaseStartParams>(c.input), JsonError);
    }
  }
}

TEST(ControlMessageJsonTest, NullIsNoRecord) {
  // A null document is not an error; it reads as no record, and an empty optional is written as
  // null in turn.
  EXPECT_FALSE(TessalJsonContext::Parse<LineTaskSet>("null").has_value());
  EXPECT_EQ(TessalJsonContext::Write(std::optional<LineTaskSet>()), "null");
  EXPECT_EQ(TessalJsonContext::Write(std::optional<ClockParams>(ClockParams{})),
            R"({"probe_mono_us":0})");
}

TEST(ControlMessageJsonTest, ErrorInsideAListFailsTheWholeRead) {
  // The first task is valid, but the bad port in the second one fails the whole document, so no
  // partial list is returned. The index in the path counts from zero.
  EXPECT_THAT(JsonErrorOf([] {
                (void)TessalJsonContext::Parse<LineTaskSet>(
                    R"({"tasks":[{"id":"t1"},{"id":"t2","port":"7443"}]})");
              }),
              HasSubstr("expected an integer at $.tasks[1].port"));
  // A null element is accepted in a list of records but not in a list of numbers, where there is
  // no empty state to hold it.
  EXPECT_THAT(
      JsonErrorOf([] { (void)TessalJsonContext::Parse<LineTaskSet>(R"({"udp_ports":[1,null]})"); }),
      HasSubstr("expected an integer at $.udp_ports[1]"));
}

// ---- null in place of a list and null elements inside one ----

TEST(ControlMessageJsonTest, NullListHoldsNoValueAndIsLeftOut) {
  // Two lists are null and the third is absent. The null ones hold no value and vanish when
  // written, while the absent one takes its default and is written as an empty array.
  const auto set = ReadOne<LineTaskSet>(R"({"version":1,"tasks":null,"udp_ports":null})");
  EXPECT_FALSE(set.tasks.has_value());
  EXPECT_FALSE(set.udp_ports.has_value());
  EXPECT_EQ(TessalJsonContext::Write(set), R"({"version":1,"tcp_ports":[]})");
}

TEST(ControlMessageJsonTest, NullTaskElementsReadAsTasksWithoutValue) {
  // Null elements keep their places, so the real task stays at index 1 and the size is 3.
  const auto set = ReadOne<LineTaskSet>(R"({"tasks":[null,{"id":"t1","port":5},null]})");
  ASSERT_TRUE(set.tasks.has_value());
  ASSERT_EQ(set.tasks->size(), 3u);
  EXPECT_FALSE(set.tasks->at(0).has_value());
  ASSERT_TRUE(set.tasks->at(1).has_value());
  EXPECT_EQ(set.tasks->at(1)->id, TaskId("t1"));
  EXPECT_EQ(set.tasks->at(1)->port, 5);
  EXPECT_FALSE(set.tasks->at(2).has_value());
  // Inside a list a null is written back as null; dropping it, as happens to null members, would
  // shift the elements after it.
  EXPECT_EQ(TessalJsonContext::Write(set),
            R"({"version":0,"tasks":[null,{"id":"t1","kind":"","params":{},"stream_id":0,)"
            R"("port":5},null],"udp_ports":[],"tcp_ports":[]})");
}

TEST(ControlMessageJsonTest, NullAgentElementsReadAsAgentsWithoutValue) {
  const auto result = ReadOne<ProbeAgentsResult>(R"({"version":4,"agents":[null]})");
  ASSERT_EQ(result.agents->size(), 1u);
  EXPECT_FALSE(result.agents->at(0).has_value());
  EXPECT_EQ(TessalJsonContext::Write(result), R"({"version":4,"agents":[null]})");
}

TEST(ControlMessageJsonTest, NullMembersOfAnElementHoldNoValue) {
  // Four members are null and tcp_port is absent. The null ones disappear from the written text,
  // and the absent one appears with its default 0.
  const auto result = ReadOne<ProbeAgentsResult>(
      R"({"agents":[{"agent_id":"a","name":null,"host":null,"udp_ports":null,"spki":null}]})");
  const AgentEndpoint& agent = *result.agents->at(0);
  EXPECT_FALSE(agent.name.has_value());
  EXPECT_FALSE(agent.host.has_value());
  EXPECT_FALSE(agent.udp_ports.has_value());
  EXPECT_FALSE(agent.spki.has_value());
  EXPECT_EQ(TessalJsonContext::Write(result),
            R"({"version":0,"agents":[{"agent_id":"a","tcp_port":0}]})");
  // An agent without an id is accepted: the id simply stays unset. It is the explicit null, tested
  // next, that is refused.
  EXPECT_EQ(
      JsonErrorOf([] { (void)TessalJsonContext::Parse<ProbeAgentsResult>(R"({"agents":[{}]})"); }),
      "(no error)");
  EXPECT_EQ(
      JsonErrorOf([] {
        (void)TessalJsonContext::Parse<ProbeAgentsResult>(R"({"agents":[{"agent_id":null}]})");
      }),
      "id must be a string");
}

// ---- the state document ----

TEST(ControlMessageJsonTest, StateDocumentKeepsNullApartFromMissing) {
  // Builds the element as a caller would get it from a message: no value if there is no doc
  // member, otherwise a copy of the member, which may itself be JSON null. The copy matters
  // because the parsed text dies when the lambda returns.
  const auto doc_of = [](std::string_view params) {
    const boost::json::value parsed = corvan::core::ParseJsonText(params);
    const boost::json::value* doc = parsed.as_object().if_contains("doc");
    return corvan::core::JsonElement{doc ? std::optional<boost::json::value>(*doc) : std::nullopt};
  };
  const corvan::core::JsonElement missing = doc_of(R"({"name":"line_task_set"})");
  const corvan::core::JsonElement null_doc = doc_of(R"({"name":"line_task_set","doc":null})");
  const corvan::core::JsonElement given =
      doc_of(R"({"name":"line_task_set","doc":{"version":5,"tasks":[{"id":"t1"}]}})");

  EXPECT_FALSE(missing.HasValue());
  // HasValue tells whether the member was there, so an explicit null counts as a value.
  EXPECT_TRUE(null_doc.HasValue());
  EXPECT_FALSE(TessalJsonContext::ReadDocument<LineTaskSet>(missing).has_value());
  // ReadDocument gives no record for a null document, the same as for a missing one. Code that
  // needs to tell them apart has to ask HasValue first.
  EXPECT_FALSE(TessalJsonContext::ReadDocument<LineTaskSet>(null_doc).has_value());
  const auto set = TessalJsonContext::ReadDocument<LineTaskSet>(given);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->version, 5);
  EXPECT_EQ(set->tasks->at(0)->id, TaskId("t1"));
  // A document of the wrong JSON type is an error and is not treated as absent.
  EXPECT_THROW((void)TessalJsonContext::ReadDocument<LineTaskSet>(doc_of(R"({"doc":[1]})")),
               JsonError);
}

// ---- every connection reads and writes through the table at once ----

TEST(ControlMessageJsonTest, ConcurrentUseNeedsNoLock) {
  // Already in the written form, with every member present and in order, so that reading and
  // writing must reproduce it exactly.
  constexpr std::string_view kText =
      R"({"version":7,"tasks":[{"id":"t1","kind":"udp_echo","params":{"rate_hz":10},)"
      R"("stream_id":3,"port":7443}],"udp_ports":[],"tcp_ports":[]})";
  std::vector<std::thread> threads;
  // Atomic because four threads may add to it at once. The threads only count, and the one
  // expectation on the total comes after they have ended.
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads times 200 rounds make 800 reads and writes that overlap without any lock in
      // the test.
      for (int i = 0; i < 200; ++i) {
        if (TessalJsonContext::Write(ReadOne<LineTaskSet>(kText)) != kText) ++mismatches;
      }
    });
  }
  // Joining makes the count final before it is read. It also has to happen before the vector is
  // destroyed, since destroying a thread that is still joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- the table itself ----

static_assert(TessalJsonContext::Contains<LineTaskSet>);
// Membership is decided at compile time, so a record that drops out of the table breaks the build
// here and not a read at run time.
static_assert(TessalJsonContext::Contains<RawChunkHeader>);
static_assert(TessalJsonContext::Contains<ProbeDisconnectParams>);
// The optional wrapper is no entry of its own, although Write accepts an optional record, as the
// null test above shows.
static_assert(!TessalJsonContext::Contains<std::optional<LineTaskSet>>);
static_assert(!TessalJsonContext::Contains<std::string>);
// Ids are not records in this table; as the id tests show, they are read and written by themselves
// through ParseJson and ToJson.
static_assert(!TessalJsonContext::Contains<ChunkId>);

}  // namespace
}  // namespace tessal::protocol
