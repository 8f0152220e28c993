/*
 * Pins the JSON text of a raw chunk header character by character, so member order and left-out
 * members count as part of the format. A header built in C++ is written and compared with a
 * literal text, and texts are parsed and written again to show that reading loses nothing. Other
 * cases cover the defaults, explicit nulls and a malformed id. The same golden text also goes
 * through the JSON context, which has to agree with the free functions.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/core/json_record.h"
#include "corvan/core/string_id.h"
#include "tessal/protocol/ids.h"
#include "tessal/protocol/messages.h"
#include "tessal/protocol/raw_chunk_header.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::protocol {
namespace {

using corvan::core::NodeId;
using corvan::core::ParseJson;
using corvan::core::ToJson;

// A line-task chunk of udp_echo rows as the probe ships it.
constexpr std::string_view kLineChunk =
    R"({"chunk_id":"018bcfe5-6800-7abc-8def-0123456789ab","container_version":1,)"
    R"("kind":"udp_echo","task_id":"t1","agent_id":"a1","probe_id":"p1",)"
    R"("params":{"rate_hz":10,"size":64,"port":7443},"port":7443,"start_utc_ms":1700000000000,)"
    R"("duration_ms":200,"partial":false,"clock":{"agent_mono_us":0,"utc_ms":0,)"
    R"("probe_offset_us":-1500,"probe_drift_ppb":0},"streams":[{"name":"msg","count":3,)"
    R"("columns":[{"name":"seq","type":"u32","enc":"delta","nullable":false},)"
    R"({"name":"size","type":"u16","enc":"plain","nullable":false},)"
    R"({"name":"t1","type":"i64","enc":"delta","nullable":false,"role":"ts_probe"},)"
    R"({"name":"t4","type":"i64","enc":"delta","nullable":true,"role":"ts_probe"}]}]})";

// Builds in C++ the header that kLineChunk spells out, so the two have to change together. What is
// not set here, such as container_version 1 and the zero clock fields, comes from the defaults.
RawChunkHeader LineChunkHeader() {
  RawChunkHeader header;
  header.chunk_id = ChunkId::Parse("018bcfe5-6800-7abc-8def-0123456789ab");
  header.kind = "udp_echo";
  header.task_id = TaskId("t1");
  header.agent_id = NodeId("a1");
  header.probe_id = ProbeId("p1");
  // Boost.JSON objects keep insertion order, so these keys must stay in the order of the golden
  // text.
  header.params = boost::json::object{{"rate_hz", 10}, {"size", 64}, {"port", 7443}};
  header.port = 7443;
  header.start_utc_ms = 1700000000000;
  header.duration_ms = 200;
  // The clock is an optional that a new header already fills; that is why it can be dereferenced
  // without being assigned first.
  header.clock->probe_offset_us = -1500;
  StreamHeader msg{.name = "msg", .count = 3};
  msg.columns->push_back({.name = "seq", .type = "u32", .enc = "delta"});
  msg.columns->push_back({.name = "size", .type = "u16", .enc = "plain"});
  msg.columns->push_back({.name = "t1", .type = "i64", .enc = "delta", .role = "ts_probe"});
  msg.columns->push_back(
      {.name = "t4", .type = "i64", .enc = "delta", .nullable = true, .role = "ts_probe"});
  header.streams->push_back(msg);
  return header;
}

TEST(RawChunkHeaderJsonTest, LineChunkGolden) {
  EXPECT_EQ(ToJson(LineChunkHeader()), kLineChunk);
  // A round trip alone would miss a name misspelt alike in reader and writer; the check above,
  // from fields set in C++, catches that.
  EXPECT_EQ(ToJson(ParseJson<RawChunkHeader>(kLineChunk)), kLineChunk);
}

TEST(RawChunkHeaderJsonTest, TestPhaseChunkGolden) {
  RawChunkHeader header;
  header.kind = "udp_train";
  header.test_id = TestId("x-1");
  header.phase = 0;
  header.agent_id = NodeId("a1");
  header.probe_id = ProbeId("p1");
  // The double 10.0 is expected back as plain 10, with neither fraction nor exponent.
  header.params = boost::json::object{{"mbps", 10.0}, {"_seq_from", 0}, {"_seq_to", 999}};
  header.duration_ms = 1;
  // Phase 0 is written; the scope of a line task and the unset target and direction are not.
  EXPECT_EQ(ToJson(header),
            R"({"chunk_id":"00000000-0000-0000-0000-000000000000","container_version":1,)"
            R"("kind":"udp_train","test_id":"x-1","phase":0,"agent_id":"a1","probe_id":"p1",)"
            R"("params":{"mbps":10,"_seq_from":0,"_seq_to":999},"port":0,"start_utc_ms":0,)"
            R"("duration_ms":1,"partial":false,"clock":{"agent_mono_us":0,"utc_ms":0,)"
            R"("probe_offset_us":0,"probe_drift_ppb":0},"streams":[]})");
}

// The agent id shows up as null when unset, unlike the task, test and probe ids, which are left
// out.
TEST(RawChunkHeaderJsonTest, DefaultHeaderWritesTheAlwaysMembersAndANullAgent) {
  EXPECT_EQ(ToJson(RawChunkHeader{}),
            R"({"chunk_id":"00000000-0000-0000-0000-000000000000","container_version":1,)"
            R"("kind":"","agent_id":null,"params":{},"port":0,"start_utc_ms":0,"duration_ms":0,)"
            R"("partial":false,"clock":{"agent_mono_us":0,"utc_ms":0,"probe_offset_us":0,)"
            R"("probe_drift_ppb":0},"streams":[]})");
}

TEST(RawChunkHeaderJsonTest, OptionalMembersReadNullAsAbsent) {
  // Null and missing differ: a null clock, streams, kind or params clears the default and vanishes
  // from the output, while the missing port and container_version keep 0 and 1. The braced
  // upper-case id comes back in lower case without braces.
  const auto header = ParseJson<RawChunkHeader>(
      R"({"chunk_id":"{018BCFE5-6800-7ABC-8DEF-0123456789AB}","task_id":null,"test_id":"x",)"
      R"("phase":null,"agent_id":"a","probe_id":null,"target":"198.51.100.1","direction":"rev",)"
      R"("clock":null,"streams":null,"kind":null,"params":null})");
  EXPECT_EQ(header.chunk_id.ToString(), "018bcfe5-6800-7abc-8def-0123456789ab");
  EXPECT_FALSE(header.task_id.has_value());
  EXPECT_EQ(header.test_id, TestId("x"));
  EXPECT_FALSE(header.phase.has_value());
  EXPECT_FALSE(header.probe_id.has_value());
  EXPECT_EQ(ToJson(header),
            R"({"chunk_id":"018bcfe5-6800-7abc-8def-0123456789ab","container_version":1,)"
            R"("test_id":"x","agent_id":"a","target":"198.51.100.1","port":0,"direction":"rev",)"
            R"("start_utc_ms":0,"duration_ms":0,"partial":false})");
  // A malformed id fails the whole parse instead of leaving the zero id in place.
  EXPECT_THROW((void)ParseJson<RawChunkHeader>(R"({"chunk_id":"not-a-uuid"})"),
               corvan::core::JsonError);
}

// Breaks the build, not a test run, if the header type is dropped from the context.
static_assert(TessalJsonContext::Contains<RawChunkHeader>);

TEST(RawChunkHeaderJsonTest, HeaderRecordsReadAndWriteTheGolden) {
  const std::optional<RawChunkHeader> header = TessalJsonContext::Parse<RawChunkHeader>(kLineChunk);
  // Parse reports through an optional, so the test has to stop here before the dereference below.
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(TessalJsonContext::Write(*header), kLineChunk);
}

}  // namespace
}  // namespace tessal::protocol
