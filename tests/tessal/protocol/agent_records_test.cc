/*
 * Compares the JSON text of the agent records with golden strings, character for character, so the
 * order of the members and the dropping of unset ones are part of what is expected. Records that
 * are default-made, filled in part or read from a short text go through TessalJsonContext::Write,
 * which shows the defaults. Fuller texts go through ExpectRoundTrip and bring in the optional
 * members. The tests share no state, so their order does not matter.
 */
#include "tessal/protocol/agent_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/protocol/record_test_util.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::protocol {
namespace {

using test_support::ExpectRoundTrip;
using test_support::ReadOne;

TEST(AgentRecordJsonTest, AgentEnrollMeta) {
  EXPECT_EQ(TessalJsonContext::Write(AgentEnrollMeta{}),
            R"({"probe_tcp_port":7443,"probe_udp_ports":[7443],"kinds":[]})");
  // A list in the text replaces the default list and is not appended to it: the result is two
  // ports, without 7443. The absent TCP port keeps its default.
  const auto meta = ReadOne<AgentEnrollMeta>(R"({"probe_udp_ports":[9000,9001]})");
  EXPECT_EQ(meta.probe_udp_ports, (std::vector<std::int32_t>{9000, 9001}));
  EXPECT_EQ(meta.probe_tcp_port, 7443);
  ExpectRoundTrip<AgentEnrollMeta>(
      R"({"probe_tcp_port":8443,"probe_udp_ports":[],"public_host":"agent.example",)"
      R"("kinds":["udp_echo",null,"hold"]})");
}

TEST(AgentRecordJsonTest, AgentHelloMeta) {
  // This record has no defaults to show: an empty object comes back as an empty object, where
  // AgentEnrollMeta would write its ports and kinds.
  EXPECT_EQ(TessalJsonContext::Write(ReadOne<AgentHelloMeta>("{}")), "{}");
  ExpectRoundTrip<AgentHelloMeta>(
      R"({"tls_spki":"MFkwEwYH","probe_tcp_port":7443,"probe_udp_ports":[7443,7444],)"
      R"("local_limits":{"max_total_mbps":250.5,"max_total_pps":20000,)"
      R"("allowed_target_cidrs":["10.0.0.0/8"],"max_concurrent_tests":2}})");
}

TEST(AgentRecordJsonTest, LocalLimits) {
  EXPECT_EQ(TessalJsonContext::Write(LocalLimits{}),
            R"({"max_total_mbps":0,"max_total_pps":0,"allowed_target_cidrs":[],)"
            R"("max_concurrent_tests":1})");
  // The double 100.0 is written as 100, without a fraction, so a whole number of megabits looks
  // like an integer in the text.
  EXPECT_EQ(TessalJsonContext::Write(LocalLimits{.max_total_mbps = 100.0}),
            R"({"max_total_mbps":100,"max_total_pps":0,"allowed_target_cidrs":[],)"
            R"("max_concurrent_tests":1})");
}

TEST(AgentRecordJsonTest, AgentHeartbeatExtraAndConnectedProbe) {
  // The second probe has neither version nor remote, yet its since_utc_ms of 0 stays in the text:
  // zero is a value, not an absent member.
  ExpectRoundTrip<AgentHeartbeatExtra>(
      R"({"sessions":2,"probes":[{"id":"p1","version":"1.2.0","remote":"192.0.2.7:50000",)"
      R"("since_utc_ms":1700000000000},{"id":"p2","since_utc_ms":0}],"pps_in":10,"pps_out":11,)"
      R"("dropped_invalid":1,"dropped_rate_limited":2,"queue_bytes":4096})");
}

TEST(AgentRecordJsonTest, AgentEventParams) {
  EXPECT_EQ(TessalJsonContext::Write(AgentEventParams{}), R"({"kind":"","at_utc_ms":0})");
  ExpectRoundTrip<AgentEventParams>(
      R"({"probe":{"id":"p1","since_utc_ms":5},"kind":"connected","at_utc_ms":6,)"
      R"("detail":"from 192.0.2.7"})");
}

TEST(AgentRecordJsonTest, HostSnapshot) {
  // Measurements that were not taken are left out and not written as 0, so a reader can tell
  // "unknown" from "none".
  EXPECT_EQ(TessalJsonContext::Write(HostSnapshot{.at_utc_ms = 17}), R"({"at_utc_ms":17})");
  ExpectRoundTrip<HostSnapshot>(
      R"({"cpu_percent":12.5,"mem_used":1,"mem_total":2,"disk_used":3,"disk_total":4,)"
      R"("net_rx_total":5,"net_tx_total":6,"net_rx_bps":7,"net_tx_bps":8,"uptime_s":3600,)"
      R"("at_utc_ms":17})");
}

TEST(AgentRecordJsonTest, TaskSetTaskSpecAndPeerSpec) {
  // Four members come from defaults here: scope, params, schedule and enabled. The target has no
  // default and stays out of the text.
  EXPECT_EQ(TessalJsonContext::Write(ReadOne<TaskSpec>(R"({"id":"t1","kind":"udp_echo"})")),
            R"({"id":"t1","scope":"line","kind":"udp_echo","params":{},"schedule":"continuous",)"
            R"("enabled":true})");
  ExpectRoundTrip<TaskSet>(
      R"({"version":9,"tasks":[{"id":"t1","scope":"target","kind":"connect",)"
      R"("target":"198.51.100.1","params":{"per_minute":6},"schedule":"continuous",)"
      R"("enabled":false}],"peers":[{"probe_id":"p1","pubkey":"MFkwEwYH"}],)"
      R"("probe_agents_version":3})");
}

TEST(AgentRecordJsonTest, TestRunParamsAndTestPhase) {
  ExpectRoundTrip<TestRunParams>(
      R"({"test_id":"x","probe_id":"p1","plan":"quick","phases":[{"kind":"udp_echo",)"
      R"("params":{"rate_hz":50},"duration_s":10},{"kind":"tcp_bulk","params":{},"duration_s":4}]})");
}

TEST(AgentRecordJsonTest, TestRunResult) {
  EXPECT_EQ(TessalJsonContext::Write(TestRunResult{}), R"({"accepted":false})");
  ExpectRoundTrip<TestRunResult>(R"({"accepted":true})");
}

TEST(AgentRecordJsonTest, TestCancelParams) {
  ExpectRoundTrip<TestCancelParams>(R"({"test_id":"x"})");
}

TEST(AgentRecordJsonTest, TestStatusParams) {
  // Phase 0 has to stay distinct from no phase: this text carries it, the next one has no phase
  // member at all.
  ExpectRoundTrip<TestStatusParams>(R"({"test_id":"x","status":"running","phase":0})");
  ExpectRoundTrip<TestStatusParams>(R"({"test_id":"x","status":"done"})");
  ExpectRoundTrip<TestStatusParams>(
      R"({"test_id":"x","status":"failed","phase":1,"error_code":"corvan_timeout"})");
}

TEST(AgentRecordJsonTest, ProbeDisconnectParams) {
  ExpectRoundTrip<ProbeDisconnectParams>(R"({"probe_id":"p1"})");
  // An unset id is written as null instead of being left out, unlike the unset optional members of
  // the other records.
  EXPECT_EQ(TessalJsonContext::Write(ProbeDisconnectParams{}), R"({"probe_id":null})");
}

}  // namespace
}  // namespace tessal::protocol
