/*
 * Checks NodeId as an instance of the tagged StringId template: equality and hashing at run time,
 * separation of differently tagged ids at compile time, and the JSON form in both directions.
 */
#include "corvan/core/string_id.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

#include "corvan/core/errors.h"

namespace corvan::core {
namespace {

// The tag needs no definition, as it only makes StringId<OtherTag> a type of its own.
struct OtherTag;
using OtherId = StringId<OtherTag>;

// Turns a missing operator== into false instead of a compile error, which lets a static_assert
// demand that two id types cannot be compared.
template <class A, class B>
concept Comparable = requires(const A& a, const B& b) {
  a == b;
};

TEST(StringIdTest, OrdinalEqualityTextFormAndHash) {
  EXPECT_EQ(NodeId("a1"), NodeId(std::string("a1")));
  EXPECT_NE(NodeId("a1"), NodeId("A1"));
  EXPECT_NE(NodeId(), NodeId(""));
  EXPECT_EQ(NodeId("a1").ToString(), "a1");
  EXPECT_EQ(NodeId().ToString(), "");
  EXPECT_EQ(std::hash<NodeId>{}(NodeId()), 0u);
  std::unordered_set<NodeId> ids = {NodeId("x"), NodeId("x"), NodeId("y")};
  EXPECT_EQ(ids.size(), 2u);
}

TEST(StringIdTest, DistinctTagsAreDistinctTypes) {
  static_assert(!std::is_same_v<NodeId, OtherId>);
  static_assert(Comparable<NodeId, NodeId>);
  static_assert(!Comparable<NodeId, OtherId>);
  static_assert(!std::is_convertible_v<OtherId, NodeId>);
  static_assert(!std::is_convertible_v<std::string, NodeId>);
}

TEST(StringIdTest, JsonForm) {
  EXPECT_EQ(ParseJson<NodeId>(R"("agent-1")"), NodeId("agent-1"));
  try {
    // null has its own message, unlike the other non-string values in the loop below.
    ParseJson<NodeId>("null");
    FAIL();
  } catch (const JsonError& error) {
    EXPECT_STREQ(error.what(), "id must be a string");
  }
  for (const char* text : {"5", "true", "[]", "{}"}) {
    try {
      ParseJson<NodeId>(text);
      FAIL() << text;
    } catch (const JsonError& error) {
      EXPECT_STREQ(error.what(), "expected a string at $") << text;
    }
  }
  EXPECT_EQ(ToJson(NodeId()), "null");
  EXPECT_EQ(ToJson(NodeId("q\"")), R"("q\"")");
  EXPECT_EQ(ToJson(std::optional<NodeId>()), "null");
}

}  // namespace
}  // namespace corvan::core
