/*
 * Pins down how a kind's parameter list turns a supplied JSON object into either a complete set of
 * typed values or a list of named errors, with no partial result in between. Most tests pick a
 * kind from the Kinds tables, pass its params through ParamResolution::Resolve, and then read
 * Values or Errors according to IsValid; the later ones call ParamSpec and ParamValues directly.
 * Expected texts, bounds, defaults and indices such as params[3] mirror those tables, so
 * reordering or retuning a kind makes tests here fail. The tests share no mutable state and can
 * run in any order.
 */
#include "tessal/protocol/params.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/number_format.h"
#include "tessal/protocol/kinds.h"

namespace tessal::protocol {
namespace {

// Throws when the text is malformed or its top level is not an object, so a typo in a test
// document fails that test rather than passing as empty input. The object is returned by value and
// does not depend on the temporary parse result.
boost::json::object Object(std::string_view json) { return boost::json::parse(json).as_object(); }

// The parsed object lives only until this function returns, so each test that goes through here
// also relies on the resolution holding no pointer into the supplied document.
ParamResolution Resolve(const KindSpec& kind, std::string_view json) {
  const boost::json::object supplied = Object(json);
  return ParamResolution::Resolve(kind.params, &supplied);
}

// The text a resolved value takes in the text forms of this system (numbers through the one
// number formatter).
std::string ValueText(const boost::json::value& value) {
  // The get_ accessors do not check the kind, so each needs its is_ test first. The last branch
  // uses as_int64, which does check: a null, an array or an unsigned value throws there instead of
  // yielding a misleading text.
  if (value.is_double()) return corvan::core::FormatNumber(value.get_double());
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_bool()) return value.get_bool() ? "true" : "false";
  std::string text;
  corvan::core::AppendNumber(text, value.as_int64());
  return text;
}

TEST(ParamResolutionTest, NothingSuppliedGivesEveryDefaultInTheKindsOrder) {
  const boost::json::object empty;
  // A null pointer and an empty object must mean the same thing: nothing was supplied, so the
  // defaults apply.
  for (const boost::json::object* supplied :
       {static_cast<const boost::json::object*>(nullptr), &empty}) {
    const ParamResolution resolution = ParamResolution::Resolve(Kinds::UdpEcho.params, supplied);
    EXPECT_TRUE(resolution.IsValid());
    EXPECT_TRUE(resolution.Errors().empty());
    ASSERT_TRUE(resolution.Values().has_value());
    EXPECT_EQ(resolution.Values()->Values(), Object(R"({"rate_hz":10,"size":64,"port":7443})"));
    // Boost.JSON compares objects without regard to member order, so the equality above cannot
    // catch a wrong order. Collecting the keys by iteration does, because an object iterates in
    // insertion order.
    std::vector<std::string> names;
    for (const auto& member : resolution.Values()->Values()) names.emplace_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"rate_hz", "size", "port"}));
  }
}

TEST(ParamResolutionTest, SuppliedValuesAreCheckedOneByOne) {
  // One row of the table. Each document supplies a single name, so a failing row must produce
  // exactly one error, and the remaining parameters fall back to defaults.
  struct Case {
    const KindSpec& kind;
    std::string supplied;
    std::string name;
    std::string expect;  // the error text, or "=" and the normalised text when valid
  };
  // The type is judged before the bounds, and by how the number parses. 10.0 and 1e1 are whole but
  // parse as doubles, so an integer parameter refuses them. 9223372036854775807 is the largest
  // int64 and gets the bounds message, while 9223372036854775808 no longer fits and gets the type
  // message. For a number parameter, 1e400 overflows to infinity and is reported as not a number
  // rather than out of range.
  const std::vector<Case> cases = {
      // Integers: only integer text within the inclusive bounds.
      {Kinds::UdpEcho, R"({"rate_hz":0})", "rate_hz", "must be between 1 and 200"},
      {Kinds::UdpEcho, R"({"rate_hz":201})", "rate_hz", "must be between 1 and 200"},
      {Kinds::UdpEcho, R"({"rate_hz":1})", "rate_hz", "=1"},
      {Kinds::UdpEcho, R"({"rate_hz":200})", "rate_hz", "=200"},
      {Kinds::UdpEcho, R"({"rate_hz":10.5})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":10.0})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":1e1})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":"10"})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":null})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":true})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":[10]})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":9223372036854775808})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":-9223372036854775809})", "rate_hz", "must be an integer"},
      {Kinds::UdpEcho, R"({"rate_hz":9223372036854775807})", "rate_hz",
       "must be between 1 and 200"},
      {Kinds::UdpEcho, R"({"rate_hz":-5})", "rate_hz", "must be between 1 and 200"},
      {Kinds::UdpEcho, R"({"size":43})", "size", "must be between 44 and 1400"},
      {Kinds::UdpEcho, R"({"port":65536})", "port", "must be between 1 and 65535"},
      {Kinds::TcpEcho, R"({"tcp_info_ms":9})", "tcp_info_ms", "must be between 10 and 1000"},
      // Numbers: any finite JSON number within the bounds.
      {Kinds::UdpTrain, R"({"mbps":5})", "mbps", "=5"},
      {Kinds::UdpTrain, R"({"mbps":0.1})", "mbps", "=0.1"},
      {Kinds::UdpTrain, R"({"mbps":1000})", "mbps", "=1000"},
      {Kinds::UdpTrain, R"({"mbps":0.05})", "mbps", "must be between 0.1 and 1000"},
      {Kinds::UdpTrain, R"({"mbps":1000.0001})", "mbps", "must be between 0.1 and 1000"},
      {Kinds::UdpTrain, R"({"mbps":-1})", "mbps", "must be between 0.1 and 1000"},
      {Kinds::UdpTrain, R"({"mbps":1e400})", "mbps", "must be a number"},
      {Kinds::UdpTrain, R"({"mbps":"5"})", "mbps", "must be a number"},
      {Kinds::UdpTrain, R"({"mbps":null})", "mbps", "must be a number"},
      {Kinds::UdpTrain, R"({"mbps":false})", "mbps", "must be a number"},
      // Enumerations: exact, case-sensitive match.
      {Kinds::UdpTrain, R"({"direction":"fwd"})", "direction", "=fwd"},
      {Kinds::UdpTrain, R"({"direction":"bidir"})", "direction", "=bidir"},
      {Kinds::UdpTrain, R"({"direction":"REV"})", "direction", "must be one of: fwd, rev, bidir"},
      {Kinds::UdpTrain, R"({"direction":" rev"})", "direction", "must be one of: fwd, rev, bidir"},
      {Kinds::UdpTrain, R"({"direction":1})", "direction", "must be one of: fwd, rev, bidir"},
      {Kinds::TcpBulk, R"({"direction":null})", "direction", "must be one of: fwd, rev, bidir"},
      // Booleans: JSON true and false only.
      {Kinds::TcpEcho, R"({"tls":true})", "tls", "=true"},
      {Kinds::TcpEcho, R"({"tls":false})", "tls", "=false"},
      {Kinds::TcpEcho, R"({"tls":"true"})", "tls", "must be a boolean"},
      {Kinds::TcpEcho, R"({"tls":1})", "tls", "must be a boolean"},
      {Kinds::Connect, R"({"tls":null})", "tls", "must be a boolean"},
      // Names: exact match against the kind's own parameters.
      {Kinds::UdpEcho, R"({"Rate_Hz":10})", "Rate_Hz", "is not a parameter of this kind"},
      {Kinds::UdpEcho, R"({"mbps":10})", "mbps", "is not a parameter of this kind"},
      {Kinds::UdpEcho, R"({"":1})", "", "is not a parameter of this kind"},
  };
  for (const Case& c : cases) {
    // Names the kind and document in failure output, which would otherwise point at the same
    // assertion for all rows.
    SCOPED_TRACE(std::string(c.kind.id) + " " + c.supplied);
    const ParamResolution resolution = Resolve(c.kind, c.supplied);
    if (c.expect.starts_with('=')) {
      EXPECT_TRUE(resolution.IsValid());
      EXPECT_TRUE(resolution.Errors().empty());
      ASSERT_TRUE(resolution.Values().has_value());
      // The result holds all of the kind's parameters, not just the supplied one.
      EXPECT_EQ(resolution.Values()->Values().size(), c.kind.params.size());
      const boost::json::value* value = resolution.Values()->Find(c.name);
      // Find returns a pointer into the values and null for a missing name, so this must stop the
      // test before the dereference below.
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(ValueText(*value), c.expect.substr(1));
    } else {
      EXPECT_FALSE(resolution.IsValid());
      EXPECT_FALSE(resolution.Values().has_value());
      // Guards the [0] accesses below. As an ASSERT it ends the whole test, so later rows are not
      // run after a wrong error count.
      ASSERT_EQ(resolution.Errors().size(), 1u);
      EXPECT_EQ(resolution.Errors()[0].first, c.name);
      EXPECT_EQ(resolution.Errors()[0].second, c.expect);
    }
  }
}

TEST(ParamResolutionTest, NumbersNormaliseToOneText) {
  // 1e1, 10, 10.0 and the default all give the same double and the same text.
  for (std::string_view supplied : {R"({"mbps":1e1})", R"({"mbps":10})", R"({"mbps":10.0})",
                                    R"({"mbps":1E+1})", R"({"mbps":100e-1})", R"({})"}) {
    SCOPED_TRACE(supplied);
    const ParamResolution resolution = Resolve(Kinds::UdpTrain, supplied);
    ASSERT_TRUE(resolution.IsValid());
    const boost::json::value& mbps = *resolution.Values()->Find("mbps");
    // The text 10 parses as an int64 and 1e1 as a double, so this shows that both are stored as
    // doubles. It also has to precede get_double, which does not check the kind.
    ASSERT_TRUE(mbps.is_double());
    EXPECT_EQ(mbps.get_double(), 10.0);
    EXPECT_EQ(ValueText(mbps), "10");
    EXPECT_EQ(resolution.Values()->GetDouble("mbps"), 10.0);
  }
  // An integer supplied for a number parameter becomes the JSON number of the double.
  const ParamResolution five = Resolve(Kinds::UdpTrain, R"({"mbps":5})");
  ASSERT_TRUE(five.IsValid());
  EXPECT_TRUE(five.Values()->Find("mbps")->is_double());
  // An integer parameter stays an integer.
  const ParamResolution rate = Resolve(Kinds::UdpEcho, R"({"rate_hz":-0})");
  // Negative zero counts as the integer 0, so it fails the lower bound of 1 and not the type
  // check. ErrorFor returns a pointer, null when the name has no error.
  EXPECT_EQ(*rate.ErrorFor("rate_hz"), "must be between 1 and 200");
  const ParamResolution size = Resolve(Kinds::UdpEcho, R"({"size":100})");
  ASSERT_TRUE(size.IsValid());
  EXPECT_TRUE(size.Values()->Find("size")->is_int64());
  EXPECT_EQ(size.Values()->GetInt64("size"), 100);
}

TEST(ParamResolutionTest, ResolvedValuesFollowTheKindsOrderNotTheSupplied) {
  const ParamResolution resolution =
      Resolve(Kinds::UdpTrain, R"({"port":9000,"direction":"fwd","mbps":2.5})");
  ASSERT_TRUE(resolution.IsValid());
  // Built by iteration so that the order becomes part of the compared text. The supplied order was
  // port, direction, mbps; the defaults size=1250 and duration_s=10 must land between supplied
  // values, not after them.
  std::string text;
  for (const auto& member : resolution.Values()->Values()) {
    text.append(member.key()).append("=").append(ValueText(member.value())).append(",");
  }
  EXPECT_EQ(text, "mbps=2.5,size=1250,duration_s=10,direction=fwd,port=9000,");
}

TEST(ParamResolutionTest, EveryProblemIsReportedUnderItsNameInTheOrderFound) {
  // Parameter errors in the kind's order first, then unknown names in the supplied order.
  const ParamResolution resolution = Resolve(
      Kinds::TcpEcho, R"({"zeta":1,"tls":"true","rate_hz":0,"Port":7444,"max":10.5,"min":20})");
  EXPECT_FALSE(resolution.IsValid());
  EXPECT_FALSE(resolution.Values().has_value());
  // rate_hz, max and tls come out in the kind's order although tls was supplied before rate_hz.
  // zeta precedes Port because it was supplied first.
  const ParamErrors expected = {
      {"rate_hz", "must be between 1 and 200"},
      {"max", "must be an integer"},
      {"tls", "must be a boolean"},
      {"zeta", "is not a parameter of this kind"},
      {"Port", "is not a parameter of this kind"},
  };
  EXPECT_EQ(resolution.Errors(), expected);
  EXPECT_EQ(*resolution.ErrorFor("Port"), "is not a parameter of this kind");
  // min was supplied as 20 and passed its own check. It has no error of its own even though the
  // set as a whole is refused.
  EXPECT_EQ(resolution.ErrorFor("min"), nullptr);
}

TEST(ParamResolutionTest, AnUnknownNameSpoilsAnOtherwiseValidSet) {
  const ParamResolution resolution =
      Resolve(Kinds::UdpEcho, R"({"rate_hz":20,"size":100,"port":7443,"RATE_HZ":20})");
  // The three known values are all acceptable, and the differently cased RATE_HZ neither
  // overwrites rate_hz nor is ignored. One stray name withholds the whole set.
  EXPECT_FALSE(resolution.IsValid());
  EXPECT_FALSE(resolution.Values().has_value());
  EXPECT_EQ(resolution.Errors(), (ParamErrors{{"RATE_HZ", "is not a parameter of this kind"}}));
}

TEST(ParamResolutionTest, NumbersBeyondTheDoubleRangeAreRefusedByEveryParameter) {
  // Such a number reads as an infinity, which nothing downstream (a chunk header, a row) could
  // write: it must end here, as a parameter error.
  for (const KindSpec* kind : Kinds::All) {
    for (const ParamSpec& param : kind->params) {
      // The largest finite double is about 1.8e308, so both texts lie beyond the range, one on
      // each side.
      for (const char* number : {"9e370", "-9e370"}) {
        SCOPED_TRACE(std::string(kind->id) + "." + std::string(param.name) + " = " + number);
        // The name goes into the JSON text unescaped, which works as long as parameter names
        // contain no quotes, backslashes or control characters.
        const std::string json = "{\"" + std::string(param.name) + "\":" + number + "}";
        const ParamResolution resolution = Resolve(*kind, json);
        EXPECT_FALSE(resolution.IsValid());
        // Only the presence of an error is checked, because its wording depends on the parameter
        // type: an integer, a number, a boolean and an enumeration each have their own message.
        EXPECT_NE(resolution.ErrorFor(param.name), nullptr);
      }
    }
  }
}

TEST(ParamResolutionTest, ManyUnknownNamesAreEachReportedOnceInTheirOrder) {
  // A peer chooses how many names it sends; 200,000 of them fit well under the frame limit.
  constexpr std::size_t kUnknown = 200000;
  boost::json::object supplied;
  // Room for the unknown names plus rate_hz, so the object does not regrow while it is filled.
  supplied.reserve(kUnknown + 1);
  // An out-of-range known parameter, so the list must start with a parameter error before the
  // unknown names follow.
  supplied["rate_hz"] = 0;
  // Gives the names n0 to n199999, all distinct. If each name were compared with those already
  // reported, that would be about 20 billion comparisons, so a quadratic search would show up as a
  // very slow test.
  for (std::size_t i = 0; i < kUnknown; ++i) supplied[std::to_string(i).insert(0, 1, 'n')] = i;
  const ParamResolution resolution = ParamResolution::Resolve(Kinds::UdpEcho.params, &supplied);
  // One error for rate_hz plus one for each unknown name, 200,001 in all. It must hold before the
  // elements are read below.
  ASSERT_EQ(resolution.Errors().size(), kUnknown + 1);
  EXPECT_EQ(resolution.Errors().front(),
            (std::pair<std::string, std::string>{"rate_hz", "must be between 1 and 200"}));
  EXPECT_EQ(resolution.Errors()[1].first, "n0");
  EXPECT_EQ(resolution.Errors().back(),
            (std::pair<std::string, std::string>{std::to_string(kUnknown - 1).insert(0, 1, 'n'),
                                                 "is not a parameter of this kind"}));
}

TEST(ParamResolutionTest, ResolvedValuesOutliveTheSuppliedDocument) {
  std::optional<ParamValues> values;
  {
    // Declared before doc so that it is destroyed after it. The document's strings live in this
    // storage, which is released at the end of the block.
    boost::json::monotonic_resource storage;
    const boost::json::value doc =
        boost::json::parse(R"({"direction":"bidir","mbps":12.5})", &storage);
    // Takes the values out of a temporary resolution. The reads after the block then show that
    // neither the resolution nor the parsed document has to stay alive; a string still pointing
    // into the storage would dangle there.
    values = ParamResolution::Resolve(Kinds::UdpTrain.params, &doc.as_object()).Values();
  }
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->GetString("direction"), "bidir");
  EXPECT_EQ(values->GetDouble("mbps"), 12.5);
}

TEST(ParamResolutionTest, ResolvesOnManyThreadsAtOnce) {
  const boost::json::object supplied = Object(R"({"mbps":1e1,"direction":"fwd","size":300})");
  std::vector<std::thread> threads;
  // One counter per thread. Separate int elements can be written at the same time without a lock,
  // which would not hold for vector<bool>, and the vector is not resized while the threads run.
  std::vector<int> valid(4, 0);
  for (std::size_t t = 0; t < valid.size(); ++t) {
    // supplied is shared by reference and only read. The index t is captured by value because the
    // loop changes it while earlier threads may still be running.
    threads.emplace_back([&supplied, &valid, t] {
      for (int i = 0; i < 200; ++i) {
        const ParamResolution resolution =
            ParamResolution::Resolve(Kinds::UdpTrain.params, &supplied);
        // IsValid is tested first because Values is empty for a refused set. Results are counted
        // here and asserted on the main thread afterwards.
        if (resolution.IsValid() && resolution.Values()->GetInt64("size") == 300) ++valid[t];
      }
    });
  }
  // Joining makes the counters' final values visible to this thread, and destroying a thread that
  // is still joinable would terminate the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(valid, std::vector<int>(4, 200));
}

TEST(ParamSpecTest, TryValidateReportsOneOfItsTwoResults) {
  const ParamSpec& size = Kinds::UdpEcho.params[1];
  // Both outputs start with leftovers to show that each call writes both: success clears the
  // error, and failure resets the value to null.
  boost::json::value normalised = "stale";
  std::string error = "stale";
  EXPECT_TRUE(size.TryValidate(boost::json::value(std::int64_t{100}), normalised, error));
  EXPECT_EQ(normalised, boost::json::value(std::int64_t{100}));
  EXPECT_EQ(error, "");
  // 1400.5 is also above the upper bound of 1400, but the type error comes first.
  EXPECT_FALSE(size.TryValidate(boost::json::value(1400.5), normalised, error));
  EXPECT_TRUE(normalised.is_null());
  EXPECT_EQ(error, "must be an integer");
  // A programmatic unsigned value that fits counts as an integer.
  EXPECT_TRUE(size.TryValidate(boost::json::value(std::uint64_t{64}), normalised, error));
  // The kind is checked because Boost.JSON treats signed and unsigned 64 as equal, so comparing
  // values would not reveal an unconverted unsigned one.
  EXPECT_EQ(normalised.kind(), boost::json::kind::int64);
}

TEST(ParamSpecTest, DefaultsAreFreshValuesOfTheParametersType) {
  const ParamSpec& direction = Kinds::UdpTrain.params[3];
  boost::json::value first = direction.DefaultValue();
  const boost::json::value second = direction.DefaultValue();
  EXPECT_EQ(first, second);
  // Changes one returned default in place. Neither the value fetched earlier nor one fetched later
  // may see it, so the spec must not hand out shared storage.
  first.as_string() = "fwd";
  EXPECT_EQ(second, boost::json::value("rev"));
  EXPECT_EQ(direction.DefaultValue(), boost::json::value("rev"));

  // Boost.JSON does not consider the integer 10 and the double 10.0 equal, so these comparisons
  // fix the type of each default as well as its amount.
  EXPECT_EQ(Kinds::UdpTrain.params[0].DefaultValue(), boost::json::value(10.0));
  EXPECT_EQ(Kinds::UdpEcho.params[0].DefaultValue(), boost::json::value(std::int64_t{10}));
  EXPECT_EQ(Kinds::TcpBulk.params[5].DefaultValue(), boost::json::value(true));
}

TEST(ParamSpecTest, TypesTextFormsAndEquality) {
  EXPECT_EQ(Kinds::UdpTrain.params[0].Type(), ParamType::Number);
  EXPECT_EQ(Kinds::UdpTrain.params[1].Type(), ParamType::Int);
  EXPECT_EQ(Kinds::UdpTrain.params[3].Type(), ParamType::Enum);
  EXPECT_EQ(Kinds::TcpEcho.params[5].Type(), ParamType::Bool);
  // Fixes the numeric value, so inserting or moving an enumerator ahead of Enum fails here.
  EXPECT_EQ(static_cast<int>(ParamType::Enum), 3);

  EXPECT_EQ(Kinds::UdpEcho.params[0].ToString(),
            "IntParam { Name = rate_hz, Description = , Unit = Hz, Default = 10, Min = 1, "
            "Max = 200 }");
  EXPECT_EQ(Kinds::UdpTrain.params[0].ToString(),
            "NumberParam { Name = mbps, Description = , Unit = Mbit/s, Default = 10, Min = 0.1, "
            "Max = 1000 }");
  // The boolean default prints as False with a capital, unlike the lowercase false used in JSON
  // and in ValueText.
  EXPECT_EQ(Kinds::TcpEcho.params[5].ToString(),
            "BoolParam { Name = tls, Description = , Unit = , Default = False }");
  EXPECT_EQ(Kinds::TcpBulk.params[2].ToString(),
            "EnumParam { Name = direction, Description = , Unit = , Default = rev, "
            "Values = [fwd, rev, bidir] }");

  // Same record type and members; the allowed list by identity.
  EXPECT_EQ(Kinds::UdpTrain.params[3], Kinds::TcpBulk.params[2]);
  EXPECT_EQ(Kinds::UdpEcho.params[2], Kinds::UdpTrain.params[4]);  // both "port" 7443
  EXPECT_NE(Kinds::UdpEcho.params[2], Kinds::TcpEcho.params[4]);   // 7443 against 7444
  EXPECT_NE(Kinds::UdpTrain.params[2], Kinds::TcpBulk.params[1]);  // duration_s 10 against 4
  const std::string_view same_words[] = {"fwd", "rev", "bidir"};
  // Has the same words in the same order as the kind's list but in a separate array, so a
  // comparison by content would wrongly call the two equal.
  const ParamSpec copy{"direction", "", std::nullopt, EnumParam{"rev", same_words}};
  EXPECT_NE(copy, Kinds::UdpTrain.params[3]);
  const ParamSpec unit_empty{"port", "", "", IntParam{7443, 1, 65535}};
  EXPECT_NE(unit_empty, Kinds::UdpEcho.params[2]);  // an empty unit is not no unit
  // Name, default and bounds all match the integer port, which leaves the parameter type as the
  // only difference.
  const ParamSpec as_number{"port", "", std::nullopt, NumberParam{7443, 1, 65535}};
  EXPECT_NE(as_number, Kinds::UdpEcho.params[2]);
}

TEST(ParamValuesTest, TypedReadsRefuseMissingNamesAndOtherKinds) {
  const ParamResolution resolution = ParamResolution::Resolve(Kinds::TcpBulk.params, nullptr);
  // Refers into resolution, which must stay alive for the rest of the test. The dereference relies
  // on defaults alone forming a valid set.
  const ParamValues& values = *resolution.Values();
  EXPECT_EQ(values.GetInt64("streams"), 4);
  // An integer value may be read as a double. The other mismatched reads below throw instead of
  // converting.
  EXPECT_EQ(values.GetDouble("streams"), 4.0);
  EXPECT_EQ(values.GetBool("tls"), true);
  EXPECT_EQ(values.GetString("direction"), "rev");
  EXPECT_EQ(values.Find("mbps"), nullptr);
  // A missing name and a value of the wrong kind give different exception types, so a caller can
  // tell them apart. Find reports a missing name with null instead.
  EXPECT_THROW(values.GetInt64("mbps"), std::out_of_range);
  EXPECT_THROW(values.GetInt64("direction"), corvan::core::InvalidData);
  EXPECT_THROW(values.GetDouble("tls"), corvan::core::InvalidData);
  EXPECT_THROW(values.GetBool("streams"), corvan::core::InvalidData);
  EXPECT_THROW(values.GetString("streams"), corvan::core::InvalidData);
}

TEST(ParamSpecTest, ToElementMakesStandaloneValues) {
  EXPECT_EQ(ParamSpec::ToElement(std::int64_t{-7}), boost::json::value(std::int64_t{-7}));
  EXPECT_EQ(ParamSpec::ToElement(0.1), boost::json::value(0.1));
  EXPECT_EQ(ParamSpec::ToElement(false), boost::json::value(false));
  // The string_view is spelled out because, between bool and string_view, C++ converts a bare
  // literal to bool first.
  EXPECT_EQ(ParamSpec::ToElement(std::string_view("rev")), boost::json::value("rev"));
  // JSON has no way to write an infinity, so it is refused when the value is made rather than
  // later when it is written out.
  EXPECT_THROW(ParamSpec::ToElement(std::numeric_limits<double>::infinity()),
               std::invalid_argument);
}

}  // namespace
}  // namespace tessal::protocol
