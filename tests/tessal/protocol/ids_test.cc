/*
 * Checks the typed ids, both as C++ values and as JSON. Static assertions keep the kinds of id
 * from being mixed, and run-time tests cover equality, hashing, and the difference between an
 * empty text and no text. The JSON tests use ToJson and ParseJson on bare ids, and a record read
 * through TessalJsonContext where an id is a member. ChunkId is written in one text form but read
 * from several.
 */
#include "tessal/protocol/ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "corvan/core/errors.h"
#include "corvan/core/json_record.h"
#include "support/protocol/record_test_util.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::protocol {
namespace {

using test_support::JsonErrorOf;

using corvan::core::JsonError;
using corvan::core::NodeId;
using corvan::core::ParseJson;
using corvan::core::ToJson;
using testing::HasSubstr;

// Ids of different kinds are different types: comparing them does not compile.
static_assert(!std::equality_comparable_with<TaskId, TestId>);
static_assert(!std::equality_comparable_with<ProbeId, TaskId>);
static_assert(!std::equality_comparable_with<ProbeId, NodeId>);
// Without an implicit conversion, a TaskId cannot be passed by mistake where a TestId is expected.
static_assert(!std::is_convertible_v<TaskId, TestId>);
// Guards the assertions above: ids of one kind do compare, so the refusals come from mixing kinds
// and not from a missing operator.
static_assert(std::equality_comparable<ProbeId>);

TEST(StringIdTest, ComparesByExactText) {
  EXPECT_NE(TaskId("A"), TaskId("a"));
  EXPECT_EQ(TaskId("A"), TaskId("A"));
  EXPECT_EQ(ProbeId(""), ProbeId(""));
  // An id with empty text is still an id; the default one holds no text at all, and the two must
  // not be equal.
  EXPECT_NE(ProbeId(""), ProbeId());
  EXPECT_EQ(TestId(), TestId());
  EXPECT_FALSE(TestId().Value().has_value());
}

TEST(StringIdTest, HashesTheTextAndZeroWithout) {
  EXPECT_EQ(std::hash<ProbeId>{}(ProbeId()), 0u);
  EXPECT_EQ(std::hash<TaskId>{}(TaskId("t1")), std::hash<std::string>{}("t1"));
  // The second "x" is a duplicate and "X" is a different id, so two entries remain.
  std::unordered_set<TestId> ids{TestId("x"), TestId("x"), TestId("X")};
  EXPECT_EQ(ids.size(), 2u);
}

TEST(StringIdJsonTest, WritesTheTextOrNull) {
  EXPECT_EQ(ToJson(ProbeId("")), R"("")");
  EXPECT_EQ(ToJson(ProbeId("p-1 \"q\"")), R"("p-1 \"q\"")");
  EXPECT_EQ(ToJson(ProbeId()), "null");
  EXPECT_EQ(ParseJson<TaskId>(R"("T1")"), TaskId("T1"));
  EXPECT_EQ(ParseJson<ProbeId>(R"("")"), ProbeId(""));
}

TEST(StringIdJsonTest, NullIsNoId) {
  // The default id writes null, and that null does not read back as an id.
  const std::string written = ToJson(ProbeId());
  // An unset id can therefore be written but not read back; whoever sends one produces text that
  // the reading side refuses.
  EXPECT_EQ(JsonErrorOf([&] { (void)ParseJson<ProbeId>(written); }), "id must be a string");
  EXPECT_EQ(JsonErrorOf([] { (void)ParseJson<TaskId>("null"); }), "id must be a string");
  // Inside a record the null gives the same bare message, compared in full here, without the path
  // that the reader adds to its own errors below.
  EXPECT_EQ(
      JsonErrorOf([] { (void)TessalJsonContext::Parse<TestAbortParams>(R"({"test_id":null})"); }),
      "id must be a string");
  // Other JSON kinds fail with the reader's own message.
  EXPECT_THAT(
      JsonErrorOf([] { (void)TessalJsonContext::Parse<TestAbortParams>(R"({"test_id":7})"); }),
      HasSubstr("expected a string at $.test_id"));
}

constexpr std::string_view kText = "018bcfe5-6800-7abc-8def-0123456789ab";

TEST(ChunkIdJsonTest, WritesLowerCaseHyphenatedText) {
  const ChunkId id = ChunkId::Parse(kText);
  EXPECT_EQ(ToJson(id), "\"" + std::string(kText) + "\"");
  EXPECT_EQ(ToJson(ChunkId()), R"("00000000-0000-0000-0000-000000000000")");
}

TEST(ChunkIdJsonTest, ReadsEveryTextForm) {
  const ChunkId expected = ChunkId::Parse(kText);
  // The parenthesised entries use the delimiter x because their text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string too early.
  const char* const forms[] = {
      R"("018bcfe5-6800-7abc-8def-0123456789ab")",
      R"("018BCFE5-6800-7ABC-8DEF-0123456789AB")",
      R"("018bcfe568007abc8def0123456789ab")",
      R"("{018BCFE5-6800-7ABC-8DEF-0123456789AB}")",
      R"("{018bcfe568007abc8def0123456789ab}")",
      R"x("(018bcfe5-6800-7abc-8def-0123456789ab)")x",
      R"x("(018BCFE568007ABC8DEF0123456789AB)")x",
      R"("{0x018bcfe5,0x6800,0x7abc,{0x8d,0xef,0x01,0x23,0x45,0x67,0x89,0xab}}")",
      R"("{0X018BCFE5,0X6800,0X7ABC,{0X8D,0XEF,0X01,0X23,0X45,0X67,0X89,0XAB}}")",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const ChunkId id = ParseJson<ChunkId>(form);
    EXPECT_EQ(id, expected);
    // Written back in the one canonical form.
    EXPECT_EQ(ToJson(id), "\"" + std::string(kText) + "\"");
  }
}

TEST(ChunkIdJsonTest, BadTextFailsTheRead) {
  // Each entry is a well-formed JSON string, so the failure has to come from reading the id and
  // not from the JSON syntax.
  const char* const bad[] = {
      R"("")",
      R"(" 018bcfe5-6800-7abc-8def-0123456789ab")",
      R"("018bcfe5-6800-7abc-8def-0123456789a")",
      R"("018bcfe5-6800-7abc-8def-0123456789abc")",
      R"("018bcfe5-6800-7abc-8def-0123456789ag")",
      R"x("{018bcfe5-6800-7abc-8def-0123456789ab)")x",
      R"("018bcfe56-800-7abc-8def-0123456789ab")",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // The caller sees JsonError here, not the FormatError that ChunkId::Parse throws for such
    // text, so one handler covers a bad document of either sort.
    EXPECT_THROW((void)ParseJson<ChunkId>(text), JsonError);
  }
  EXPECT_EQ(JsonErrorOf([] { (void)ParseJson<ChunkId>("null"); }), "id must be a string");
  EXPECT_THAT(JsonErrorOf([] { (void)ParseJson<ChunkId>("12"); }), HasSubstr("expected a string"));
}

}  // namespace
}  // namespace tessal::protocol
