/*
 * Pins down how an RPC message is written to JSON text, read back from bytes and sorted into
 * request, response or notification. The write tests compare whole texts, so member order and
 * left-out members count as part of the format. The error tests go both ways between the program's
 * own error codes and the numeric JSON-RPC ones. The parse tests split input in two: text that
 * yields no message at all, and text that yields one, whose members and kind are then checked.
 */
#include "corvan/rpc/rpc_message.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::rpc {
namespace {

using core::CorvanError;
using core::ErrorCode;

// Views the characters as bytes without copying them, so text has to stay alive until Parse
// returns. The result is empty when Parse refuses the input.
std::optional<RpcMessage> ParseText(std::string_view text) {
  return RpcMessage::Parse(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Sample params with the three cases that matter for writing: an optional that starts with a
// value, a plain number, and an optional that starts without one.
struct Params {
  std::optional<std::string> name = std::string();
  std::int64_t count = 0;
  std::optional<std::string> note;
};
constexpr auto DescribeJson(core::JsonType<Params>) {
  using core::JsonField;
  // Omit leaves out a member that has no value, which is why the first golden text below ends
  // after count and shows no note.
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"name", &Params::name},
                          JsonField{"count", &Params::count}, JsonField{"note", &Params::note});
}

TEST(RpcMessageWriteTest, GoldenTexts) {
  EXPECT_EQ(core::ToJson(RpcMessage::Request(1, "tessal.clock", Params{"a", 2, std::nullopt})),
            R"({"jsonrpc":"2.0","id":1,"method":"tessal.clock","params":{"name":"a","count":2}})");

  // Only method and params are set. The version text comes from the member's default, and the
  // unset id is left out, which makes this a notification.
  RpcMessage notification;
  notification.method = "corvan.outbox.ack";
  notification.params = boost::json::parse(R"({"ids":["x"]})");
  EXPECT_EQ(core::ToJson(notification),
            R"({"jsonrpc":"2.0","method":"corvan.outbox.ack","params":{"ids":["x"]}})");

  RpcMessage success;
  success.id = 7;
  success.result = boost::json::parse(R"({"agent_mono_us":-5,"f":[1.5,null,true]})");
  EXPECT_EQ(core::ToJson(success),
            R"({"jsonrpc":"2.0","id":7,"result":{"agent_mono_us":-5,"f":[1.5,null,true]}})");

  // The number is the general JSON-RPC code, while data.code carries the program's own code as
  // text.
  EXPECT_EQ(core::ToJson(RpcMessage::ErrorResponse(
                3, CorvanError{ErrorCode::Unsupported, "unknown method x.y"})),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method x.y",)"
            R"("data":{"code":"corvan_unsupported"}}})");
  // Without an id the member is left out of the reply, not written as null.
  EXPECT_EQ(
      core::ToJson(RpcMessage::ErrorResponse(std::nullopt, CorvanError{ErrorCode::Timeout, "t"})),
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"t","data":{"code":"corvan_timeout"}}})");
}

TEST(RpcMessageWriteTest, RequestParamsArePresentEvenWhenTheyWriteAsNull) {
  const std::optional<Params> none;
  // The source optional is empty, yet Request stores a JSON null in params. Present but null is
  // therefore a different state from absent, and the two checks below test both halves of it.
  const RpcMessage request = RpcMessage::Request(4, "m", none);
  ASSERT_TRUE(request.params.has_value());
  EXPECT_TRUE(request.params->is_null());
  EXPECT_EQ(core::ToJson(request), R"({"jsonrpc":"2.0","id":4,"method":"m","params":null})");
}

TEST(RpcMessageWriteTest, JsonValuesPassThroughAsEqualValues) {
  // Picks values that are easy to damage on the way: 18446744073709551615 is the largest unsigned
  // 64-bit number and does not fit a signed one, and the string mixes an escaped letter with a
  // newline. The comparison is made on parsed values, since the same value can be spelled in more
  // than one way.
  const std::string_view params =
      R"({"b":[1,-2,18446744073709551615,0.1,1e300,"\u00e9\n",{}],"a":{"z":null}})";
  const RpcMessage request = RpcMessage::Request(9, "m", boost::json::parse(params));
  const std::optional<RpcMessage> again = ParseText(core::ToJson(request));
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->params.has_value());
  EXPECT_EQ(*again->params, boost::json::parse(params));
}

TEST(RpcMessageWriteTest, ErrorAndSuccessRepliesCarryOnlyTheirMembers) {
  const std::string error_text = core::ToJson(
      RpcMessage::ErrorResponse(1, CorvanError{ErrorCode::Internal, "internal error"}));
  // The quotes belong to the search text, so plain words inside the message cannot match by
  // accident.
  for (std::string_view member : {"\"method\"", "\"params\"", "\"result\"", "\"detail\""}) {
    EXPECT_EQ(error_text.find(member), std::string::npos) << member;
  }
  RpcMessage success;
  success.id = 1;
  success.result = boost::json::value(nullptr);  // a handler's null result is still written
  EXPECT_EQ(core::ToJson(success), R"({"jsonrpc":"2.0","id":1,"result":null})");
}

TEST(RpcErrorTest, MapsWireCodesToJsonRpcCodes) {
  // Three codes have a number of their own. The rest of the table shares -32000, including a code
  // text the program does not define and a default-constructed code.
  const std::vector<std::pair<ErrorCode, std::int32_t>> table = {
      {ErrorCode::Unsupported, -32601},     {ErrorCode::InvalidParams, -32602},
      {ErrorCode::Internal, -32603},        {ErrorCode::Timeout, -32000},
      {ErrorCode::Unauthorized, -32000},    {ErrorCode::FrameTooLarge, -32000},
      {ErrorCode("someone_elses"), -32000}, {ErrorCode(), -32000},
  };
  for (const auto& [code, expected] : table) {
    const RpcError error = RpcError::FromError(CorvanError{code, "msg"});
    EXPECT_EQ(error.code, expected) << code.ToString();
    EXPECT_EQ(error.message, "msg");
    ASSERT_TRUE(error.data.has_value());
    // The text code survives unchanged, so errors that share -32000, such as Timeout and
    // Unauthorized, can still be told apart by the receiver.
    EXPECT_EQ(error.data->code, code.Value());
    EXPECT_FALSE(error.data->detail.has_value());
  }
}

// ToError takes the code from data.code and falls back to Internal when data is missing or null,
// or when the code in it is null. A missing message becomes the empty text.
TEST(RpcErrorTest, ConvertsReceivedErrorsBack) {
  struct Case {
    std::string_view error;
    CorvanError expected;
  };
  const std::vector<Case> cases = {
      {R"({"code":-32000,"message":"no","data":{"code":"corvan_unauthorized"}})",
       {ErrorCode::Unauthorized, "no"}},
      // The numeric code is not consulted.
      {R"({"code":-32601,"message":"m","data":{"code":"corvan_timeout"}})",
       {ErrorCode::Timeout, "m"}},
      {R"({"code":-32000,"message":"bare"})", {ErrorCode::Internal, "bare"}},
      {R"({"code":-32000,"message":"bare","data":null})", {ErrorCode::Internal, "bare"}},
      {R"({"code":1,"message":"m","data":{"code":null}})", {ErrorCode::Internal, "m"}},
      // A data object without a code keeps its default: the empty code.
      {R"({"code":1,"message":"m","data":{}})", {ErrorCode(std::string()), "m"}},
      {R"({"code":1,"message":"m","data":{"code":"x_y"}})", {ErrorCode("x_y"), "m"}},
      {R"({"message":"only"})", {ErrorCode::Internal, "only"}},
      {R"({})", {ErrorCode::Internal, ""}},
  };
  for (const Case& c : cases) {
    // The error object is wrapped in a full envelope so that it is read by the same Parse call as
    // a real message.
    const std::optional<RpcMessage> message =
        ParseText(std::string(R"({"jsonrpc":"2.0","id":1,"error":)") + std::string(c.error) + "}");
    ASSERT_TRUE(message.has_value()) << c.error;
    ASSERT_TRUE(message->error.has_value()) << c.error;
    EXPECT_EQ(message->error->ToError(), c.expected) << c.error;
  }
}

// Needs a depth of at least 2. Nested(2) ends in "params":[]}, but Nested(1) would leave params
// without a value, which is not JSON. The tests use 64, the deepest level accepted, and 65, the
// first one refused.
std::string Nested(int depth) {
  // An object holding depth - 1 nested arrays: `depth` levels in all.
  return R"({"id":1,"method":"m","params":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

TEST(RpcMessageParseTest, DropsEveryPayloadThatIsNotOneValidMessage) {
  // Covers values that are not an object, text after the object, relaxed syntax such as comments
  // or trailing commas, members of the wrong type, broken Unicode and too much nesting. An id must
  // be spelled as an integer, so 1.0 and 1e2 are refused although their values are whole.
  // 9223372036854775808 is 2^63, one above the signed 64-bit range.
  const std::vector<std::string> dropped = {
      "",
      " ",
      "null",
      "1",
      "\"text\"",
      "true",
      "[]",
      R"([{"jsonrpc":"2.0","id":1,"method":"m"}])",
      R"({"id":1,"method":"m"} {"id":2,"method":"m"})",
      R"({"id":1,"method":"m"}x)",
      R"({"id":1,"method":"m",})",
      R"({"id":1,/*c*/"method":"m"})",
      R"({"id":1,"method":"m")",
      R"({'id':1})",
      R"({"id":"1","method":"m"})",
      R"({"id":1.5,"method":"m"})",
      R"({"id":1.0,"method":"m"})",
      R"({"id":1e2,"method":"m"})",
      R"({"id":9223372036854775808,"method":"m"})",
      R"({"id":-9223372036854775809,"method":"m"})",
      R"({"id":18446744073709551616,"method":"m"})",
      R"({"id":true,"method":"m"})",
      R"({"id":1,"method":5})",
      R"({"id":1,"method":{}})",
      R"({"id":1,"method":["m"]})",
      R"({"jsonrpc":2,"method":"m"})",
      R"({"id":1,"error":"bad"})",
      R"({"id":1,"error":{"code":"1"}})",
      R"({"id":1,"error":{"code":1.5}})",
      R"({"id":1,"error":{"data":{"code":3}}})",
      R"({"id":1,"method":"\ud800"})",
      "{\"id\":1,\"method\":\"\xff\"}",
      Nested(65),
  };
  for (const std::string& text : dropped) {
    EXPECT_FALSE(ParseText(text).has_value()) << text;
  }
}

TEST(RpcMessageParseTest, ReadsTheEnvelopeByTheNullAndDefaultRules) {
  struct Case {
    std::string text;
    // Optional because an explicit null clears the default version text, while a missing member
    // keeps it.
    std::optional<std::string> jsonrpc;
    std::optional<std::int64_t> id;
    std::optional<std::string> method;
    bool has_params;
    // A null result reads as no value, so this is false for {"id":2,"result":null}, even though a
    // null result set in code is written out. The message still counts as a response.
    bool has_result;
    // The kind depends on id and method alone: id without method is a response, id with method a
    // request, method without id a notification. With neither, all three are false, even if a
    // result is there.
    bool response, request, notification;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", "2.0", 1, "m", true, false, false,
       true, false},
      // jsonrpc is never tested: missing keeps "2.0", another text is kept as received.
      {R"({"id":1,"method":"m"})", "2.0", 1, "m", false, false, false, true, false},
      {R"({"jsonrpc":"1.0","method":"m"})", "1.0", std::nullopt, "m", false, false, false, false,
       true},
      {R"({"jsonrpc":null,"method":"m"})", std::nullopt, std::nullopt, "m", false, false, false,
       false, true},
      // A null id is no id.
      {R"({"id":null,"method":"m"})", "2.0", std::nullopt, "m", false, false, false, false, true},
      {R"({"id":null,"result":5})", "2.0", std::nullopt, std::nullopt, false, true, false, false,
       false},
      // Null params and missing params are the same.
      {R"({"method":"m","params":null})", "2.0", std::nullopt, "m", false, false, false, false,
       true},
      {R"({"id":2,"result":null})", "2.0", 2, std::nullopt, false, false, true, false, false},
      {R"({"id":-9223372036854775808,"result":[]})", "2.0", INT64_MIN, std::nullopt, false, true,
       true, false, false},
      {R"({"id":9223372036854775807,"result":0})", "2.0", INT64_MAX, std::nullopt, false, true,
       true, false, false},
      // Method and result together: a request, not a response.
      {R"({"id":3,"method":"m","result":1})", "2.0", 3, "m", false, true, false, true, false},
      {R"({"method":null,"id":4})", "2.0", 4, std::nullopt, false, false, true, false, false},
      // Neither method nor id.
      {R"({})", "2.0", std::nullopt, std::nullopt, false, false, false, false, false},
      // Unknown members are skipped, names match exactly, the derived names are not members.
      {R"({"ID":"x","Method":7,"IsResponse":true,"extra":{"a":[1]},"id":5,"method":"m"})", "2.0", 5,
       "m", false, false, false, true, false},
      // A repeated member keeps its last value.
      {R"({"id":1,"id":6,"method":"a","method":"b"})", "2.0", 6, "b", false, false, false, true,
       false},
      {" \n{\"id\":1,\"method\":\"m\"}\t", "2.0", 1, "m", false, false, false, true, false},
      {Nested(64), "2.0", 1, "m", true, false, false, true, false},
  };
  for (const Case& c : cases) {
    const std::optional<RpcMessage> message = ParseText(c.text);
    ASSERT_TRUE(message.has_value()) << c.text;
    EXPECT_EQ(message->jsonrpc, c.jsonrpc) << c.text;
    EXPECT_EQ(message->id, c.id) << c.text;
    EXPECT_EQ(message->method, c.method) << c.text;
    EXPECT_EQ(message->params.has_value(), c.has_params) << c.text;
    EXPECT_EQ(message->result.has_value(), c.has_result) << c.text;
    EXPECT_EQ(message->IsResponse(), c.response) << c.text;
    EXPECT_EQ(message->IsRequest(), c.request) << c.text;
    EXPECT_EQ(message->IsNotification(), c.notification) << c.text;
  }
}

}  // namespace
}  // namespace corvan::rpc
