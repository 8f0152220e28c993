/*
 * Checks how the parameter and result records of the RPC methods are read from JSON and written
 * back. Reading keeps a member's default when the member is missing, and a null usually clears an
 * optional member, so the tests tell missing, null and empty apart. Writing is compared with whole
 * texts, which fixes member order and shows which members are left out when they have no value.
 * The last test lists input of the wrong type, where the read throws instead of returning a partly
 * filled record.
 */
#include "corvan/rpc/rpc_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/core/errors.h"

namespace corvan::rpc {
namespace {

using core::ParseJson;
using core::ToJson;

// Unlike the other optional members, doc has to remember that a null was sent: HasValue is true
// and the value held is JSON null.
TEST(RpcRecordsTest, StateSyncParamsTellAMissingDocFromANullOne) {
  const auto empty = ParseJson<StateSyncParams>("{}");
  EXPECT_EQ(empty.type, std::optional<std::string>(""));
  EXPECT_EQ(empty.version, 0);
  EXPECT_FALSE(empty.doc.HasValue());

  const auto null_doc =
      ParseJson<StateSyncParams>(R"({"type":"line_task_set","version":3,"doc":null})");
  EXPECT_EQ(null_doc.type, std::optional<std::string>("line_task_set"));
  EXPECT_EQ(null_doc.version, 3);
  ASSERT_TRUE(null_doc.doc.HasValue());
  EXPECT_TRUE(null_doc.doc.value->is_null());

  // Members may come in a different order than they are written, and the unknown extra member is
  // skipped with everything nested in it.
  const auto object_doc = ParseJson<StateSyncParams>(
      R"({"doc":{"tasks":[{"id":"t1"}]},"extra":{"deep":[1,{"x":null}]},"version":-4})");
  ASSERT_TRUE(object_doc.doc.HasValue());
  EXPECT_EQ(*object_doc.doc.value, boost::json::parse(R"({"tasks":[{"id":"t1"}]})"));
  EXPECT_EQ(object_doc.version, -4);

  // An explicit null leaves type without a value, while the missing type in the first case reads
  // as the empty text.
  const auto null_type = ParseJson<StateSyncParams>(R"({"type":null})");
  EXPECT_FALSE(null_type.type.has_value());
}

TEST(RpcRecordsTest, StateSyncParamsGoldenTexts) {
  StateSyncParams params;
  // A doc without a value is written as null, the same text as a doc that holds JSON null. Writing
  // and reading again therefore turns a missing doc into a null one.
  EXPECT_EQ(ToJson(params), R"({"type":"","version":0,"doc":null})");
  params.type = "line_task_set";
  params.version = 12;
  params.doc.value = boost::json::parse(R"({"tasks":[]})");
  EXPECT_EQ(ToJson(params), R"({"type":"line_task_set","version":12,"doc":{"tasks":[]}})");
  params.doc.value = boost::json::value(nullptr);
  EXPECT_EQ(ToJson(params), R"({"type":"line_task_set","version":12,"doc":null})");
}

TEST(RpcRecordsTest, StateSyncResultGoldenTexts) {
  StateSyncResult result;
  result.applied_version = 7;
  EXPECT_EQ(ToJson(result), R"({"applied_version":7,"rejected":[]})");
  // The list is present and empty from the start, so it can be used through the arrow without
  // being set first.
  result.rejected->push_back(RejectedItem{"t1", "unknown kind"});
  result.rejected->push_back(RejectedItem{"t\"2", std::string()});
  EXPECT_EQ(ToJson(result),
            R"({"applied_version":7,"rejected":[{"id":"t1","reason":"unknown kind"},)"
            R"({"id":"t\"2","reason":""}]})");
  // Having no list is not the same as having an empty one: the member disappears here, while the
  // empty list above was written as [].
  result.rejected.reset();
  EXPECT_EQ(ToJson(result), R"({"applied_version":7})");

  // The rules for defaults and nulls also hold inside list elements: the first item has no id and
  // gets the empty text, the second has a null id and ends up without a value.
  const auto read = ParseJson<StateSyncResult>(
      R"({"rejected":[{"reason":"r"},{"id":null}],"applied_version":9})");
  EXPECT_EQ(read.applied_version, 9);
  ASSERT_TRUE(read.rejected.has_value());
  ASSERT_EQ(read.rejected->size(), 2u);
  EXPECT_EQ((*read.rejected)[0].id, std::optional<std::string>(""));
  EXPECT_EQ((*read.rejected)[0].reason, std::optional<std::string>("r"));
  EXPECT_FALSE((*read.rejected)[1].id.has_value());
  EXPECT_FALSE(ParseJson<StateSyncResult>(R"({"rejected":null})").rejected.has_value());
}

TEST(RpcRecordsTest, RejectedItemGoldenText) {
  EXPECT_EQ(ToJson(RejectedItem{}), R"({"id":"","reason":""})");
  EXPECT_EQ(ToJson(RejectedItem{"a", std::nullopt}), R"({"id":"a"})");
}

TEST(RpcRecordsTest, OutboxAckParamsReadIdsDuplicatesAndNullLists) {
  const auto full = ParseJson<OutboxAckParams>(
      R"({"ids":["0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","x"],"duplicates":["y"]})");
  EXPECT_EQ(full.ids,
            std::optional<TextList>(TextList{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "x"}));
  EXPECT_EQ(full.duplicates, std::optional<TextList>(TextList{"y"}));

  const auto absent = ParseJson<OutboxAckParams>("{}");
  EXPECT_EQ(absent.ids, std::optional<TextList>(TextList{}));
  EXPECT_EQ(absent.duplicates, std::optional<TextList>(TextList{}));

  // Null clears only the list it is given for; the other list keeps its own value or its empty
  // default.
  const auto null_ids = ParseJson<OutboxAckParams>(R"({"ids":null,"duplicates":["z"]})");
  EXPECT_FALSE(null_ids.ids.has_value());
  EXPECT_EQ(null_ids.duplicates, std::optional<TextList>(TextList{"z"}));
  const auto null_duplicates = ParseJson<OutboxAckParams>(R"({"duplicates":null})");
  EXPECT_EQ(null_duplicates.ids, std::optional<TextList>(TextList{}));
  EXPECT_FALSE(null_duplicates.duplicates.has_value());

  // A null inside the list is kept as an element without a value, so positions and the element
  // count do not change.
  const auto null_item = ParseJson<OutboxAckParams>(R"({"ids":[null,"a"]})");
  EXPECT_EQ(null_item.ids, std::optional<TextList>(TextList{std::nullopt, "a"}));
}

TEST(RpcRecordsTest, OutboxAckParamsGoldenTexts) {
  EXPECT_EQ(ToJson(OutboxAckParams{}), R"({"ids":[],"duplicates":[]})");
  OutboxAckParams params;
  // The null element is written as null, but the cleared duplicates list is left out altogether.
  params.ids = TextList{"a", std::nullopt};
  params.duplicates.reset();
  EXPECT_EQ(ToJson(params), R"({"ids":["a",null]})");
}

TEST(RpcRecordsTest, NodeProtocolGoldenTexts) {
  EXPECT_EQ(ToJson(ChallengeParams{"n", 5}), R"({"nonce":"n","expires_at_ms":5})");
  EXPECT_EQ(ToJson(AuthParams{"node-1", "c2ln"}), R"({"node_id":"node-1","signature":"c2ln"})");
  EXPECT_EQ(ToJson(AuthResult{"ok"}), R"({"status":"ok"})");
  // capabilities starts as an empty list and is written, while meta starts without a value and is
  // left out.
  EXPECT_EQ(ToJson(HelloParams{}), R"({"node_version":"","capabilities":[],"now_utc_ms":0})");
  HelloParams hello;
  hello.meta = boost::json::parse(R"({"k":[1]})");
  hello.capabilities->push_back("rpc");
  EXPECT_EQ(ToJson(hello),
            R"({"node_version":"","capabilities":["rpc"],"now_utc_ms":0,"meta":{"k":[1]}})");
  EXPECT_EQ(ToJson(HelloResult{1, -2}), R"({"server_time_ms":1,"clock_offset_ms":-2})");
  EXPECT_EQ(ToJson(HeartbeatParams{}), "{}");
  EXPECT_EQ(ToJson(RevokedParams{"gone"}), R"({"reason":"gone"})");
}

TEST(RpcRecordsTest, NodeProtocolReadingRules) {
  // For extra and meta a null reads as no value, so unlike doc they cannot tell null from missing.
  EXPECT_FALSE(ParseJson<HeartbeatParams>(R"({"extra":null})").extra.has_value());
  EXPECT_EQ(ParseJson<HeartbeatParams>(R"({"extra":[1]})").extra,
            std::optional<boost::json::value>(boost::json::parse("[1]")));
  EXPECT_FALSE(ParseJson<HelloParams>(R"({"meta":null})").meta.has_value());
  EXPECT_FALSE(ParseJson<HelloParams>(R"({"capabilities":null})").capabilities.has_value());
  EXPECT_FALSE(ParseJson<ChallengeParams>(R"({"nonce":null})").nonce.has_value());
  // 1700000000000 needs more than 32 bits, so this fails if the member is ever narrowed.
  EXPECT_EQ(ParseJson<ChallengeParams>(R"({"expires_at_ms":1700000000000})").expires_at_ms,
            1700000000000);
}

TEST(RpcRecordsTest, TypeFaultsFailTheWholeRead) {
  const std::vector<std::string_view> faults = {
      R"({"expires_at_ms":"5"})",  // a quoted number
  };
  for (std::string_view text : faults) {
    EXPECT_THROW(ParseJson<ChallengeParams>(text), core::JsonError) << text;
  }
  // version is a plain number, so a null for it is a fault, although null is accepted for the
  // optional type. 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const std::vector<std::string_view> state_faults = {
      R"({"version":"3"})",
      R"({"version":1.5})",
      R"({"version":null})",
      R"({"type":3})",
      R"({"version":9223372036854775808})",
      R"([])",
      "null",
  };
  for (std::string_view text : state_faults) {
    EXPECT_THROW(ParseJson<StateSyncParams>(text), core::JsonError) << text;
  }
  // Elements are checked as well as the list itself: a single number in ids fails the whole read.
  const std::vector<std::string_view> ack_faults = {R"({"ids":"a"})", R"({"ids":[1]})",
                                                    R"({"duplicates":{}})", R"({"ids":[["a"]]})"};
  for (std::string_view text : ack_faults) {
    EXPECT_THROW(ParseJson<OutboxAckParams>(text), core::JsonError) << text;
  }
}

}  // namespace
}  // namespace corvan::rpc
