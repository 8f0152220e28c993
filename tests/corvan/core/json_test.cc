/*
 * Exercises the layer that works on JSON text without any record types. ParseJsonText is strict:
 * it turns a whole document into a boost::json::value or throws a JsonError that gives a byte
 * position. JsonWriter goes the other way, appending compact text to a string, and JsonPath builds
 * the location text used in messages. One test feeds parsed values through the writer and parses
 * them again, which ties the two directions together.
 */
#include "corvan/core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <string>

#include "corvan/core/errors.h"

namespace corvan::core {
namespace {

using testing::HasSubstr;
using testing::Not;

// Gives depth opening brackets and as many closing ones, so Nested(2) is [[]], a document exactly
// two levels deep.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The name becomes the suffix of the generated test name, so it must be unique and use only
// letters, digits and underscores.
struct RefusedText {
  const char* name;
  std::string text;
};

class ParseRefusedTest : public testing::TestWithParam<RefusedText> {};

// Many inputs carry the marker SECRET close to the error. The message may give a position but must
// not echo the document, because error texts can end up in logs.
TEST_P(ParseRefusedTest, FailsWithJsonErrorThatQuotesNothing) {
  const RefusedText& c = GetParam();
  try {
    ParseJsonText(c.text);
    FAIL() << "accepted";
  } catch (const JsonError& error) {
    const std::string message = error.what();
    EXPECT_THAT(message, HasSubstr("invalid JSON at byte "));
    EXPECT_THAT(message, Not(HasSubstr("SECRET")));
  }
}

// Common extensions such as comments, trailing commas, NaN and a byte order mark are refused too.
// In the invalid UTF-8 case, C3 announces a two-byte character but 28 is no continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRefusedTest,
    testing::Values(RefusedText{"empty", ""}, RefusedText{"bom", "\xEF\xBB\xBF{}"},
                    RefusedText{"comment", "{\"k\":\"SECRET\" /* c */}"},
                    RefusedText{"line_comment", "// SECRET\n{}"},
                    RefusedText{"trailing_comma_object", "{\"k\":\"SECRET\",}"},
                    RefusedText{"trailing_comma_array", "[1,2,]"},
                    RefusedText{"content_after", "{\"k\":\"SECRET\"} {}"},
                    RefusedText{"second_value", "1 2"},
                    RefusedText{"invalid_utf8", "{\"k\":\"SECRET\xC3\x28\"}"},
                    RefusedText{"lone_surrogate", "\"\\ud800\""},
                    RefusedText{"unquoted_key", "{SECRET:1}"},
                    RefusedText{"single_quotes", "{'SECRET':1}"}, RefusedText{"nan", "NaN"},
                    RefusedText{"infinity", "[Infinity]"}, RefusedText{"leading_zero", "01"},
                    RefusedText{"truncated", "{\"SECRET\":"}, RefusedText{"depth_65", Nested(65)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ParseJsonTextTest, DepthOf64IsAccepted) {
  EXPECT_NO_THROW(ParseJsonText(Nested(64)));
  // Objects count like arrays: 63 arrays plus one object make 64 levels and pass, while 64 plus
  // one make 65 and fail.
  EXPECT_NO_THROW(ParseJsonText(std::string(63, '[') + "{\"a\":1}" + std::string(63, ']')));
  EXPECT_THROW(ParseJsonText(std::string(64, '[') + "{\"a\":1}" + std::string(64, ']')), JsonError);
}

TEST(ParseJsonTextTest, TooDeepSaysSo) {
  try {
    ParseJsonText(Nested(65));
    FAIL();
  } catch (const JsonError& error) {
    EXPECT_THAT(error.what(), HasSubstr("deeper than 64"));
  }
}

TEST(ParseJsonTextTest, RepeatedMemberKeepsLastValue) {
  const boost::json::value v = ParseJsonText(R"({"phase":1,"x":0,"phase":2})");
  EXPECT_EQ(v.at("phase").as_int64(), 2);
  // Two members, not three: the repeated name replaces the earlier value instead of adding an
  // entry.
  EXPECT_EQ(v.as_object().size(), 2u);
}

TEST(ParseJsonTextTest, NumberKinds) {
  // The spelling decides the kind: a fraction or exponent gives a double even for whole values.
  // Integers beyond the signed range become uint64, and one past the uint64 maximum falls back to
  // double. Overflow gives infinity and underflow gives zero here without an error; refusing
  // infinity is left to the typed read and the writer.
  const boost::json::value v =
      ParseJsonText("[5,5.0,5e0,-1,18446744073709551615,18446744073709551616,1e400,1e-400]");
  const auto& a = v.as_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_double());
  EXPECT_TRUE(a[2].is_double());
  EXPECT_TRUE(a[3].is_int64());
  EXPECT_TRUE(a[4].is_uint64());
  EXPECT_TRUE(a[5].is_double());
  EXPECT_EQ(a[6].as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[7].as_double(), 0.0);
}

TEST(ParseJsonTextTest, DoublesAreCorrectlyRounded) {
  // Long mantissas and large exponents, where a plain mantissa-times-power conversion is off.
  for (const char* text :
       {"0.1", "2.2250738585072011e-308", "9007199254740993.0", "1.7976931348623157e308",
        "123456789012345678901234567890e-10", "0.30000000000000004", "1673382441.141209"}) {
    // strtod serves as the reference, and the comparison is exact, since an error in the last bit
    // is what this test looks for.
    const double expected = std::strtod(text, nullptr);
    EXPECT_EQ(ParseJsonText(text).as_double(), expected) << text;
  }
}

TEST(ParseJsonTextTest, WhitespaceAroundTheDocumentIsFine) {
  EXPECT_EQ(ParseJsonText(" \r\n\t{} \n").as_object().size(), 0u);
}

std::string Written(const boost::json::value& value) {
  std::string out;
  JsonWriter writer(out);
  writer.Value(value);
  return out;
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f+<>&'`", "\"\x7f+<>&'`\""},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xC3(\xFF", "\"bad\xEF\xBF\xBD(\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter writer(out);
    writer.String(c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriterTest, NumbersThroughTheOneFormatter) {
  struct Case {
    double in;
    const char* out;
  };
  for (const Case& c : {Case{10.0, "10"}, Case{0.1, "0.1"}, Case{100.0, "100"}, Case{-2.5, "-2.5"},
                        Case{1e15, "1E+15"}, Case{1673382441.141209, "1673382441.141209"}}) {
    std::string out;
    JsonWriter writer(out);
    writer.Double(c.in);
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  JsonWriter writer(out);
  // The same string and writer are used again below, and the final text holds only the array, so a
  // refused number must leave no output behind.
  EXPECT_THROW(writer.Double(std::numeric_limits<double>::infinity()), JsonError);
  EXPECT_THROW(writer.Double(std::numeric_limits<double>::quiet_NaN()), JsonError);
  writer.BeginArray();
  writer.Int(std::numeric_limits<std::int64_t>::min());
  writer.Uint(std::numeric_limits<std::uint64_t>::max());
  writer.EndArray();
  EXPECT_EQ(out, "[-9223372036854775808,18446744073709551615]");
}

// The calls contain no commas or colons; the writer places them from its own nesting state. Keys
// are escaped like string values.
TEST(JsonWriterTest, CompactStructure) {
  std::string out;
  JsonWriter writer(out);
  writer.BeginObject();
  writer.Key("a");
  writer.BeginArray();
  writer.Bool(true);
  writer.Null();
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  writer.EndArray();
  writer.Key("b\n");
  writer.Bool(false);
  writer.EndObject();
  EXPECT_EQ(out, "{\"a\":[true,null,{},[]],\"b\\n\":false}");
}

TEST(JsonWriterTest, ParsedValueWrittenBackAsAnEqualValue) {
  const std::string text =
      R"({"rate_hz":100,"direction":"fwd","size":null,"f":0.1,"g":10.0,"h":1e2,)"
      R"("u":18446744073709551615,"n":-3,"l":[true,false,{"x":[]}]})";
  const boost::json::value parsed = ParseJsonText(text);
  const std::string written = Written(parsed);
  // Values are kept but spelling is not: 10.0 becomes 10 and 1e2 becomes 100.
  EXPECT_EQ(written, R"({"rate_hz":100,"direction":"fwd","size":null,"f":0.1,"g":10,"h":100,)"
                     R"("u":18446744073709551615,"n":-3,"l":[true,false,{"x":[]}]})");
  // 10.0 comes back as the integer 10: equal as a number, and written the same again.
  EXPECT_EQ(Written(ParseJsonText(written)), written);
}

TEST(JsonPathTest, Forms) {
  const JsonPath root;
  EXPECT_EQ(root.ToString(), "$");
  const JsonPath agents = root.Member("agents");
  // Each step yields a longer path and leaves its source unchanged, which is why root can start
  // fresh paths further down.
  const JsonPath second = agents.Index(2);
  EXPECT_EQ(second.Member("host").ToString(), "$.agents[2].host");
  EXPECT_EQ(root.Member("params").Entry("rate_hz", 0).ToString(), "$.params.rate_hz");
  // A key with a space or quote, or an empty one, would make the path ambiguous, so Entry falls
  // back to the position passed as its second argument.
  EXPECT_EQ(root.Member("params").Entry("a b\"", 3).ToString(), "$.params[#3]");
  EXPECT_EQ(root.Member("params").Entry("", 1).ToString(), "$.params[#1]");
}

}  // namespace
}  // namespace corvan::core
