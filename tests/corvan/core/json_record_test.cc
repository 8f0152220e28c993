/*
 * Checks that C++ structs can be read from JSON text with ParseJson and written back with ToJson.
 * The sample structs differ in member kind and in the rule for empty members, and each has a
 * DescribeJson overload tying JSON names to member pointers. The read tests cover defaults, null,
 * duplicates, ranges and the path given in errors; the write tests compare exact output text, so
 * member order and number spelling matter. The last test chains both directions and shows where
 * null is lost.
 */
#include "corvan/core/json_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/string_id.h"

namespace json_record_test {

using corvan::core::JsonElement;
using corvan::core::JsonField;
using corvan::core::JsonFields;
using corvan::core::JsonNulls;
using corvan::core::JsonType;
using corvan::core::NodeId;
using corvan::core::StringId;

// Stays an incomplete type: it only serves as a template argument that gives TaskId its own
// StringId instantiation, so no definition is needed.
struct TaskIdTag;
using TaskId = StringId<TaskIdTag>;

// The first six members have no empty state, so they are written even at zero. The two optional
// ones start empty and show up in the output only once set.
struct Numbers {
  bool flag = false;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
  std::optional<std::int64_t> maybe_i64;
  std::optional<double> maybe_f64;
};
// The parameter has no name because only its type matters: it selects the overload. It is found by
// argument-dependent lookup through the template argument of JsonType, so the overload has to live
// in the same namespace as the struct it describes.
constexpr auto DescribeJson(JsonType<Numbers>) {
  return JsonFields(JsonNulls::Omit, JsonField{"flag", &Numbers::flag},
                    JsonField{"i32", &Numbers::i32}, JsonField{"i64", &Numbers::i64},
                    JsonField{"u32", &Numbers::u32}, JsonField{"u64", &Numbers::u64},
                    JsonField{"f64", &Numbers::f64}, JsonField{"maybe_i64", &Numbers::maybe_i64},
                    JsonField{"maybe_f64", &Numbers::maybe_f64});
}

// The optional members start out holding an empty string or list, not nullopt. That keeps two
// inputs apart: a missing member leaves the empty value in place, while an explicit null clears
// the optional.
struct Endpoint {
  NodeId agent_id;
  std::optional<std::string> name = std::string();
  std::optional<std::string> host = std::string();
  std::int32_t tcp_port = 0;
  std::optional<std::vector<std::int32_t>> udp_ports = std::vector<std::int32_t>();
  std::optional<std::string> spki = std::string();
};
constexpr auto DescribeJson(JsonType<Endpoint>) {
  return JsonFields(JsonNulls::Omit, JsonField{"agent_id", &Endpoint::agent_id},
                    JsonField{"name", &Endpoint::name}, JsonField{"host", &Endpoint::host},
                    JsonField{"tcp_port", &Endpoint::tcp_port},
                    JsonField{"udp_ports", &Endpoint::udp_ports},
                    JsonField{"spki", &Endpoint::spki});
}

// The list starts engaged but empty, so code may append through agents without first checking that
// it has a value. Only a null in the text or a reset clears it.
struct Agents {
  std::int64_t version = 0;
  std::optional<std::vector<Endpoint>> agents = std::vector<Endpoint>();
};
constexpr auto DescribeJson(JsonType<Agents>) {
  return JsonFields(JsonNulls::Omit, JsonField{"version", &Agents::version},
                    JsonField{"agents", &Agents::agents});
}

// A Task whose id was never set has an id without text, which is written as null even under the
// omit rule, because the member itself is not optional.
struct Task {
  TaskId id;
  std::optional<std::string> kind = std::string();
  std::optional<boost::json::object> params = boost::json::object();
  std::uint32_t stream_id = 0;
  std::int32_t port = 0;
};
constexpr auto DescribeJson(JsonType<Task>) {
  return JsonFields(JsonNulls::Omit, JsonField{"id", &Task::id}, JsonField{"kind", &Task::kind},
                    JsonField{"params", &Task::params}, JsonField{"stream_id", &Task::stream_id},
                    JsonField{"port", &Task::port});
}

// Every other kind of member, under the rule that writes empty members as null.
struct Mixed {
  std::string fixed = "x";
  std::optional<Endpoint> endpoint;
  Endpoint inline_endpoint;
  // The element type is optional so that a null inside the list keeps its position instead of
  // being refused.
  std::vector<std::optional<std::string>> names;
  // A vector of pairs stands for a JSON object, not an array. Unlike a sorted map it keeps the
  // order in which the names first appear.
  std::vector<std::pair<std::string, std::int64_t>> counts;
  // Same object form, but keyed by an id, so each key must have text when it is written. A null
  // entry value is kept as an entry with an empty optional.
  std::vector<std::pair<TaskId, std::optional<Task>>> tasks;
  std::optional<TaskId> maybe_task;
  // These last three members hold free-form JSON but treat null differently: any is null whether
  // the member was missing or null, params becomes empty for null, and doc holds a null value for
  // null and nothing when missing.
  boost::json::value any;
  std::optional<boost::json::value> params;
  JsonElement doc;
};
// The order of this list, not the order of the input text, decides the order of the output. Nested
// Endpoint and Task members still follow the omit rule of their own descriptions.
constexpr auto DescribeJson(JsonType<Mixed>) {
  return JsonFields(
      JsonNulls::Write, JsonField{"fixed", &Mixed::fixed}, JsonField{"endpoint", &Mixed::endpoint},
      JsonField{"inline_endpoint", &Mixed::inline_endpoint}, JsonField{"names", &Mixed::names},
      JsonField{"counts", &Mixed::counts}, JsonField{"tasks", &Mixed::tasks},
      JsonField{"maybe_task", &Mixed::maybe_task}, JsonField{"any", &Mixed::any},
      JsonField{"params", &Mixed::params}, JsonField{"doc", &Mixed::doc});
}

// A list nested 62 levels deep inside an object: an array of arrays of ... of ints.
struct Deep {
  // A raw value lets a test choose the nesting depth in the text without a C++ type of matching
  // depth.
  boost::json::value list;
};
constexpr auto DescribeJson(JsonType<Deep>) {
  return JsonFields(JsonNulls::Omit, JsonField{"list", &Deep::list});
}

}  // namespace json_record_test

namespace corvan::core {
namespace {

using json_record_test::Agents;
using json_record_test::Endpoint;
using json_record_test::Mixed;
using json_record_test::Numbers;
using json_record_test::Task;
using json_record_test::TaskId;
using testing::HasSubstr;

// Runs the callback and returns the message of a JsonError, or a fixed text when nothing was
// thrown, so a missing failure shows up as a plain string mismatch. Exceptions of other types pass
// through and fail the test.
std::string ErrorOf(std::function<void()> read) {
  try {
    read();
  } catch (const JsonError& error) {
    return error.what();
  }
  return "(no error)";
}

// ---- reading ----

TEST(JsonRecordReadTest, AbsentMembersKeepDefaults) {
  const Agents agents = ParseJson<Agents>(R"({"version":3})");
  EXPECT_EQ(agents.version, 3);
  // The member was absent, so the engaged empty list from the initializer survives; null would
  // have cleared it.
  ASSERT_TRUE(agents.agents.has_value());
  EXPECT_TRUE(agents.agents->empty());

  const Mixed mixed = ParseJson<Mixed>("{}");
  EXPECT_EQ(mixed.fixed, "x");
  EXPECT_FALSE(mixed.endpoint.has_value());
  EXPECT_FALSE(mixed.params.has_value());
  EXPECT_FALSE(mixed.doc.HasValue());
  EXPECT_TRUE(mixed.any.is_null());
}

TEST(JsonRecordReadTest, UnknownMembersSkippedAndNestedRecordsRead) {
  // Unknown members appear at both levels, one with nested content. Skipping must consume the
  // whole value, since the closing of the list and the outer object are read after it.
  const Agents agents = ParseJson<Agents>(
      R"({"version":2,"agents":[{"agent_id":"a1","host":"h","tcp_port":7000,"spki":"x",)"
      R"("extra":{"y":[1,2]}}],"note":1})");
  EXPECT_EQ(agents.version, 2);
  ASSERT_EQ(agents.agents->size(), 1u);
  const Endpoint& e = (*agents.agents)[0];
  EXPECT_EQ(e.agent_id, NodeId("a1"));
  // Comparing an optional with a string also proves that it holds a value, because an empty
  // optional never equals one.
  EXPECT_EQ(e.name, std::string());
  EXPECT_EQ(e.host, std::string("h"));
  EXPECT_EQ(e.tcp_port, 7000);
  EXPECT_EQ(e.udp_ports, std::vector<std::int32_t>());
  EXPECT_EQ(e.spki, std::string("x"));
}

TEST(JsonRecordReadTest, NamesMatchExactly) {
  const Numbers n = ParseJson<Numbers>(R"({"I64":5,"i64 ":6,"i\u0036\u0034":7})");
  EXPECT_EQ(n.i64, 7);  // the escaped name matches after unescaping; the others are skipped
}

TEST(JsonRecordReadTest, NullLeavesWithoutValueNotAtDefault) {
  const Task task = ParseJson<Task>(R"({"id":"t","kind":null,"params":null})");
  EXPECT_FALSE(task.kind.has_value());
  EXPECT_FALSE(task.params.has_value());
  // Both members read as null are gone from the output, while the untouched integers are still
  // written as 0.
  EXPECT_EQ(ToJson(task), R"({"id":"t","stream_id":0,"port":0})");

  const Agents agents = ParseJson<Agents>(R"({"agents":null})");
  EXPECT_FALSE(agents.agents.has_value());

  // The same null gives different results by member type: the optionals end up empty, but the
  // JsonElement holds a value that is null.
  const Mixed mixed = ParseJson<Mixed>(
      R"({"endpoint":null,"maybe_task":null,"params":null,"doc":null,"any":null})");
  EXPECT_FALSE(mixed.endpoint.has_value());
  EXPECT_FALSE(mixed.maybe_task.has_value());
  EXPECT_FALSE(mixed.params.has_value());
  ASSERT_TRUE(mixed.doc.HasValue());  // a null document is a value, unlike a missing one
  EXPECT_TRUE(mixed.doc.value->is_null());
}

TEST(JsonRecordReadTest, RepeatedMemberKeepsLastValue) {
  EXPECT_EQ(ParseJson<Numbers>(R"({"i32":1,"i32":2})").i32, 2);
}

TEST(JsonRecordReadTest, ListsReplaceDefaultsAndKeepNullElements) {
  const Mixed mixed = ParseJson<Mixed>(R"({"names":["a",null,"b"],"counts":{"z":1,"a":2,"z":3}})");
  ASSERT_EQ(mixed.names.size(), 3u);
  EXPECT_EQ(mixed.names[0], std::string("a"));
  EXPECT_FALSE(mixed.names[1].has_value());
  EXPECT_EQ(mixed.names[2], std::string("b"));
  // The second z overwrites the value of the first one in place: z keeps position 0 and takes 3,
  // and no third entry is added.
  const std::vector<std::pair<std::string, std::int64_t>> counts = {{"z", 3}, {"a", 2}};
  EXPECT_EQ(mixed.counts, counts);

  // A list holding just a null has one element and must not be confused with an empty list.
  const Mixed only_null = ParseJson<Mixed>(R"({"names":[null]})");
  ASSERT_EQ(only_null.names.size(), 1u);
  EXPECT_FALSE(only_null.names[0].has_value());
}

TEST(JsonRecordReadTest, ParamMapKeepsTextOrderAndNullValues) {
  const Task task = ParseJson<Task>(R"({"params":{"rate_hz":100,"direction":"fwd","size":null}})");
  ASSERT_TRUE(task.params.has_value());
  std::vector<std::string> names;
  // boost::json::object iterates in insertion order, so this shows the names in the order of the
  // text.
  for (const auto& entry : *task.params) names.emplace_back(entry.key());
  EXPECT_EQ(names, (std::vector<std::string>{"rate_hz", "direction", "size"}));
  EXPECT_TRUE(task.params->at("size").is_null());
  // The null under size is part of the free-form object, so the omit rule does not reach it. The
  // id is null because it was never set, and kind is the empty default string.
  EXPECT_EQ(ToJson(task),
            R"({"id":null,"kind":"","params":{"rate_hz":100,"direction":"fwd","size":null},)"
            R"("stream_id":0,"port":0})");
}

TEST(JsonRecordReadTest, IdsKeyedMapsAndOptionalRecords) {
  // The members come in a different order than DescribeJson lists them, which reading allows.
  const Mixed mixed =
      ParseJson<Mixed>(R"({"tasks":{"t1":{"kind":"udp_echo"},"t2":null},"maybe_task":"t9",)"
                       R"("endpoint":{"agent_id":"a"},"params":{"p":1},"doc":{"d":[]},"any":[1]})");
  ASSERT_EQ(mixed.tasks.size(), 2u);
  EXPECT_EQ(mixed.tasks[0].first, TaskId("t1"));
  EXPECT_EQ(mixed.tasks[0].second->kind, std::string("udp_echo"));
  EXPECT_EQ(mixed.tasks[1].first, TaskId("t2"));
  // A null entry still counts: t2 keeps its key and has no Task, so callers must check second
  // before using it.
  EXPECT_FALSE(mixed.tasks[1].second.has_value());
  EXPECT_EQ(mixed.maybe_task, TaskId("t9"));
  ASSERT_TRUE(mixed.endpoint.has_value());
  EXPECT_EQ(mixed.endpoint->agent_id, NodeId("a"));
  EXPECT_EQ(mixed.endpoint->host, std::string());  // the nested record's own defaults
  EXPECT_EQ(*mixed.params, boost::json::parse(R"({"p":1})"));
  EXPECT_EQ(*mixed.doc.value, boost::json::parse(R"({"d":[]})"));
  EXPECT_EQ(mixed.any, boost::json::parse("[1]"));
}

TEST(JsonRecordReadTest, IntegerRanges) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The cases sit on both sides of each limit: 4294967295 fits u32 and 4294967296 does not.
  // Negative input to an unsigned member is refused rather than wrapped, and 1.0 is refused
  // although its value is whole. Minus zero counts as an integer.
  const Case cases[] = {
      {R"({"u32":4294967295})", true},
      {R"({"u32":-1})", false},
      {R"({"u32":4294967296})", false},
      {R"({"u32":1.0})", false},
      {R"({"i32":2147483647})", true},
      {R"({"i32":-2147483648})", true},
      {R"({"i32":2147483648})", false},
      {R"({"i32":-2147483649})", false},
      {R"({"i64":9223372036854775807})", true},
      {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"i64":-9223372036854775809})", false},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"u64":-1})", false},
      {R"({"i64":-0})", true},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(ParseJson<Numbers>(c.text)) << c.text;
    } else {
      EXPECT_THROW(ParseJson<Numbers>(c.text), JsonError) << c.text;
    }
  }
  // Not throwing does not prove the value was kept, so the extremes are also compared. UINT64_MAX
  // would not survive a detour through a signed 64-bit integer.
  EXPECT_EQ(ParseJson<Numbers>(R"({"u32":4294967295})").u32, 4294967295u);
  EXPECT_EQ(ParseJson<Numbers>(R"({"u64":18446744073709551615})").u64, UINT64_MAX);
  EXPECT_EQ(ParseJson<Numbers>(R"({"i64":-9223372036854775808})").i64, INT64_MIN);
}

TEST(JsonRecordReadTest, RefusedValuesNameTheirPath) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Three kinds of refusal have separate messages: a wrong type, an integer that does not fit, and
  // a number that is not finite. 1e400 is valid JSON but overflows a double, so it falls in the
  // last group. Members that are not optional refuse null.
  const Case cases[] = {
      {R"({"i64":"5"})", "expected an integer at $.i64"},
      {R"({"i64":5.0})", "expected an integer at $.i64"},
      {R"({"i64":5e0})", "expected an integer at $.i64"},
      {R"({"i64":5.5})", "expected an integer at $.i64"},
      {R"({"i64":null})", "expected an integer at $.i64"},
      {R"({"i64":true})", "expected an integer at $.i64"},
      {R"({"u32":4294967296})", "integer out of range at $.u32"},
      {R"({"flag":1})", "expected true or false at $.flag"},
      {R"({"flag":null})", "expected true or false at $.flag"},
      {R"({"f64":"1.5"})", "expected a number at $.f64"},
      {R"({"f64":null})", "expected a number at $.f64"},
      {R"({"f64":1e400})", "expected a finite number at $.f64"},
      {R"({"maybe_i64":"1"})", "expected an integer at $.maybe_i64"},
      {R"({"maybe_f64":[]})", "expected a number at $.maybe_f64"},
      {"[]", "expected an object at $"},
      {"null", "expected an object at $"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { ParseJson<Numbers>(c.text); }), c.message) << c.text;
  }
  // The first element is an empty object and reads fine with defaults, so the failure is reported
  // at index 1, counted from zero.
  EXPECT_EQ(ErrorOf([] { ParseJson<Agents>(R"({"agents":[{},{"tcp_port":"1"}]})"); }),
            "expected an integer at $.agents[1].tcp_port");
  EXPECT_EQ(ErrorOf([] { ParseJson<Agents>(R"({"agents":{}})"); }),
            "expected an array at $.agents");
  // The elements of this list are plain records, so null is refused here, unlike in a list of
  // optional strings.
  EXPECT_EQ(ErrorOf([] { ParseJson<Agents>(R"({"agents":[null]})"); }),
            "expected an object at $.agents[0]");
  EXPECT_EQ(ErrorOf([] { ParseJson<Mixed>(R"({"fixed":null})"); }), "expected a string at $.fixed");
  EXPECT_EQ(ErrorOf([] { ParseJson<Mixed>(R"({"inline_endpoint":null})"); }),
            "expected an object at $.inline_endpoint");
  // The key contains a space, so the path shows the entry's zero-based position, #1, instead of
  // the key; the entry named a is #0.
  EXPECT_EQ(ErrorOf([] { ParseJson<Mixed>(R"({"counts":{"a":1,"b c":"x"}})"); }),
            "expected an integer at $.counts[#1]");
  EXPECT_EQ(ErrorOf([] { ParseJson<Mixed>(R"({"names":[1]})"); }),
            "expected a string at $.names[0]");
}

TEST(JsonRecordReadTest, OptionalNumbersReadNullAsEmpty) {
  // The 2 has no fraction in the text, yet a double member takes it as 2.0; the reverse, 2.0 for
  // an integer member, is refused.
  const Numbers n = ParseJson<Numbers>(R"({"maybe_i64":null,"maybe_f64":2})");
  EXPECT_FALSE(n.maybe_i64.has_value());
  EXPECT_EQ(n.maybe_f64, 2.0);
  EXPECT_EQ(ParseJson<Numbers>(R"({"maybe_i64":-4})").maybe_i64, -4);
}

TEST(JsonRecordReadTest, DoublesFromAnyNumberKind) {
  const Numbers n = ParseJson<Numbers>(R"({"f64":18446744073709551615})");
  // This integer has no exact double. It rounds to 2 to the power 64, and the C++ literal rounds
  // the same way, so the comparison is exact.
  EXPECT_EQ(n.f64, 18446744073709551615.0);
  EXPECT_EQ(ParseJson<Numbers>(R"({"f64":-3})").f64, -3.0);
  EXPECT_EQ(ParseJson<Numbers>(R"({"f64":2.5e-3})").f64, 0.0025);
}

TEST(JsonRecordReadTest, IdMembers) {
  // Null gives an error of its own without a path, while other wrong types give the usual message
  // with one.
  EXPECT_EQ(ErrorOf([] { ParseJson<Task>(R"({"id":null})"); }), "id must be a string");
  EXPECT_EQ(ErrorOf([] { ParseJson<Task>(R"({"id":5})"); }), "expected a string at $.id");
  EXPECT_EQ(ErrorOf([] { ParseJson<Task>(R"({"id":{}})"); }), "expected a string at $.id");
  // An empty string is accepted as an id; only null is treated as having no text.
  EXPECT_EQ(ParseJson<Task>(R"({"id":""})").id, TaskId(""));
}

TEST(JsonRecordReadTest, DepthLimitHoldsThroughRecords) {
  // The record object is level 1; 63 nested arrays make 64 levels.
  const std::string ok = "{\"list\":" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_NO_THROW(ParseJson<json_record_test::Deep>(ok));
  // One more array makes 1 + 64 = 65 levels. The record's own object counts toward the limit, so a
  // nested value does not start again from zero.
  const std::string deep = "{\"list\":" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_THROW(ParseJson<json_record_test::Deep>(deep), JsonError);
}

TEST(JsonRecordReadTest, TopLevelNullAsNoRecord) {
  // The top level need not be a record. Wrapping the type in an optional turns a null document
  // into nullopt, where a plain record would be refused with an error at $.
  EXPECT_FALSE(ParseJson<std::optional<Agents>>("null").has_value());
  EXPECT_EQ(ParseJson<std::optional<Agents>>(R"({"version":1})")->version, 1);
  EXPECT_EQ(ParseJson<std::vector<std::int32_t>>("[1,2]"), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(ParseJson<std::optional<std::int64_t>>("7"), 7);
}

// ---- writing ----

TEST(JsonRecordWriteTest, MembersInDeclarationOrderAndNumbersAlwaysWritten) {
  Numbers n;
  EXPECT_EQ(ToJson(n), R"({"flag":false,"i32":0,"i64":0,"u32":0,"u64":0,"f64":0})");
  n.flag = true;
  n.i32 = -5;
  n.u64 = UINT64_MAX;
  n.f64 = 10.0;
  // Zero is set on purpose: being present, not being nonzero, decides whether an optional is
  // written.
  n.maybe_i64 = 0;
  n.maybe_f64 = 0.1;
  EXPECT_EQ(ToJson(n),
            R"({"flag":true,"i32":-5,"i64":0,"u32":0,"u64":18446744073709551615,"f64":10,)"
            R"("maybe_i64":0,"maybe_f64":0.1})");
}

TEST(JsonRecordWriteTest, OmitRuleLeavesEmptyMembersOut) {
  Agents agents;
  agents.version = 2;
  Endpoint e;
  e.agent_id = NodeId("a1");
  e.host = "h\"1";
  // Only name is cleared, so it alone disappears; spki still holds an empty string and is written
  // as "".
  e.name.reset();
  e.udp_ports = std::vector<std::int32_t>{1, 2};
  agents.agents->push_back(e);
  // A default Endpoint writes agent_id as null despite the omit rule, which applies to empty
  // optionals and not to ids without text.
  agents.agents->push_back(Endpoint{});
  EXPECT_EQ(ToJson(agents),
            R"({"version":2,"agents":[{"agent_id":"a1","host":"h\"1","tcp_port":0,)"
            R"("udp_ports":[1,2],"spki":""},{"agent_id":null,"name":"","host":"","tcp_port":0,)"
            R"("udp_ports":[],"spki":""}]})");
  agents.agents.reset();
  EXPECT_EQ(ToJson(agents), R"({"version":2})");
}

TEST(JsonRecordWriteTest, WriteRuleWritesEmptyMembersAsNull) {
  Mixed mixed;
  // Empty optionals and the missing doc become null, but empty containers keep their shape: names
  // is [] and the two pair lists are {}.
  EXPECT_EQ(ToJson(mixed),
            R"({"fixed":"x","endpoint":null,"inline_endpoint":{"agent_id":null,"name":"",)"
            R"("host":"","tcp_port":0,"udp_ports":[],"spki":""},"names":[],"counts":{},)"
            R"("tasks":{},"maybe_task":null,"any":null,"params":null,"doc":null})");
}

TEST(JsonRecordWriteTest, ElementsWithoutValueAreNullInBothRules) {
  Mixed mixed;
  // The empty element is written as null, since dropping it would shift the positions of later
  // elements.
  mixed.names = {std::string("a"), std::nullopt};
  mixed.counts = {{"z", 1}, {"a", -2}};
  mixed.tasks = {{TaskId("t1"), std::nullopt}};
  mixed.maybe_task = TaskId("t2");
  // This optional holds a value that is null, which writes the same text as an empty optional.
  // Reading that text back gives the empty one, so the difference is lost.
  mixed.params = boost::json::value(nullptr);
  mixed.doc.value = boost::json::parse(R"({"x":[1.5]})");
  mixed.any = boost::json::parse("[10.0]");
  EXPECT_EQ(ToJson(mixed),
            R"({"fixed":"x","endpoint":null,"inline_endpoint":{"agent_id":null,"name":"",)"
            R"("host":"","tcp_port":0,"udp_ports":[],"spki":""},"names":["a",null],)"
            R"("counts":{"z":1,"a":-2},"tasks":{"t1":null},"maybe_task":"t2","any":[10],)"
            R"("params":null,"doc":{"x":[1.5]}})");
}

TEST(JsonRecordWriteTest, IdWithoutTextCannotBeAMemberName) {
  Mixed mixed;
  // An id without text can be written as null when it is a value, but a JSON member name has to be
  // a string, so here writing throws.
  mixed.tasks = {{TaskId(), std::nullopt}};
  EXPECT_EQ(ErrorOf([&] { ToJson(mixed); }), "id must be a string");
}

TEST(JsonRecordWriteTest, TopLevelValues) {
  EXPECT_EQ(ToJson(std::optional<Agents>()), "null");
  EXPECT_EQ(ToJson(std::vector<std::optional<std::string>>{std::nullopt, "a"}), R"([null,"a"])");
  EXPECT_EQ(ToJson(NodeId()), "null");
  EXPECT_EQ(ToJson(NodeId("n")), R"("n")");
  // The writer appends to this string, so it must outlive the writer. WriteJson adds one complete
  // value at the current position and the writer supplies the comma, which lets records be mixed
  // with hand-written structure.
  std::string out;
  JsonWriter writer(out);
  writer.BeginArray();
  WriteJson(writer, Numbers{});
  WriteJson(writer, std::int64_t{3});
  writer.EndArray();
  EXPECT_EQ(out, R"([{"flag":false,"i32":0,"i64":0,"u32":0,"u64":0,"f64":0},3])");
}

// Under the omit rule a member read as null is left out on output, so it reads back at its
// default: the null survives only one way.
TEST(JsonRecordRoundTripTest, ReadWhatWasWritten) {
  // The input puts inline_endpoint before endpoint and sets two endpoint members to null, so the
  // output should differ in both respects.
  const std::string text =
      R"({"fixed":"\u0001\n\"","inline_endpoint":{"agent_id":"i"},"endpoint":{"agent_id":"a",)"
      R"("name":null,"host":"h","tcp_port":1,"udp_ports":null,"spki":"p"},"names":[null,"n"],)"
      R"("counts":{"b":1},"tasks":{"t":{"id":"t","kind":"k","params":{"a":[1,{"b":null}]},)"
      R"("stream_id":7,"port":9}},"maybe_task":null,"any":{"deep":[true]},"params":[0.5],)"
      R"("doc":false})";
  const std::string written = ToJson(ParseJson<Mixed>(text));
  EXPECT_EQ(
      written,
      R"({"fixed":"\u0001\n\"","endpoint":{"agent_id":"a","host":"h","tcp_port":1,"spki":"p"},)"
      R"("inline_endpoint":{"agent_id":"i","name":"","host":"","tcp_port":0,"udp_ports":[],)"
      R"("spki":""},"names":[null,"n"],"counts":{"b":1},"tasks":{"t":{"id":"t","kind":"k",)"
      R"("params":{"a":[1,{"b":null}]},"stream_id":7,"port":9}},"maybe_task":null,)"
      R"("any":{"deep":[true]},"params":[0.5],"doc":false})");
  const Mixed again = ParseJson<Mixed>(written);
  // The first read made name empty, writing left it out, and this read found it missing and kept
  // the default, so null has turned into an empty string.
  EXPECT_EQ(again.endpoint->name, std::string());
  EXPECT_EQ(again.endpoint->udp_ports, std::vector<std::int32_t>());
}

}  // namespace
}  // namespace corvan::core
