// Records that only an agent builds or reads: its enrolment and hello metadata, limits, heartbeat
// figures and host statistics, events about connected probes, scheduled task sets and the
// orchestration of tests. A probe never uses them; they share the protocol's one JSON mapping
// table (tessal_json.h) so that an agent written against this model speaks the same wire form.
//
// Members as in messages.h; a member that starts as an empty std::optional is one whose normal
// state is "not given", left out when written until it is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessal/protocol/ids.h"
#include "tessal/protocol/messages.h"

namespace tessal::protocol {

// Limits that an agent applies to itself.
struct LocalLimits {
  double max_total_mbps = 0;
  std::int64_t max_total_pps = 0;
  std::optional<NullableList<std::string>> allowed_target_cidrs = NullableList<std::string>();
  std::int32_t max_concurrent_tests = 1;
};

// What an agent states about itself when it enrols.
struct AgentEnrollMeta {
  std::int32_t probe_tcp_port = 7443;
  std::optional<std::vector<std::int32_t>> probe_udp_ports = std::vector<std::int32_t>{7443};
  std::optional<std::string> public_host{};
  std::optional<NullableList<std::string>> kinds = NullableList<std::string>();
};

// What an agent states about itself when it connects.
struct AgentHelloMeta {
  std::optional<std::string> tls_spki{};
  std::optional<std::int32_t> probe_tcp_port{};
  std::optional<std::vector<std::int32_t>> probe_udp_ports{};
  std::optional<LocalLimits> local_limits{};
};

// One probe connected to an agent.
struct ConnectedProbe {
  ProbeId id{};
  std::optional<std::string> version{};
  std::optional<std::string> remote{};
  std::int64_t since_utc_ms = 0;
};

// Figures an agent adds to its heartbeat.
struct AgentHeartbeatExtra {
  std::int32_t sessions = 0;
  std::optional<NullableList<ConnectedProbe>> probes = NullableList<ConnectedProbe>();
  std::int64_t pps_in = 0;
  std::int64_t pps_out = 0;
  std::int64_t dropped_invalid = 0;
  std::int64_t dropped_rate_limited = 0;
  std::int64_t queue_bytes = 0;
};

// An event that an agent reports.
struct AgentEventParams {
  std::optional<ConnectedProbe> probe{};
  std::optional<std::string> kind = std::string();
  std::int64_t at_utc_ms = 0;
  std::optional<std::string> detail{};
};

// Statistics of an agent's host at one moment; a host reports only what it measures.
struct HostSnapshot {
  std::optional<double> cpu_percent{};
  std::optional<std::int64_t> mem_used{};
  std::optional<std::int64_t> mem_total{};
  std::optional<std::int64_t> disk_used{};
  std::optional<std::int64_t> disk_total{};
  std::optional<std::int64_t> net_rx_total{};
  std::optional<std::int64_t> net_tx_total{};
  std::optional<std::int64_t> net_rx_bps{};
  std::optional<std::int64_t> net_tx_bps{};
  std::optional<std::int64_t> uptime_seconds{};
  std::int64_t at_utc_ms = 0;
};

// One scheduled task.
struct TaskSpec {
  TaskId id{};
  std::optional<std::string> scope = std::string("line");
  std::optional<std::string> kind = std::string();
  std::optional<std::string> target{};
  std::optional<ParamMap> params = ParamMap();
  std::optional<std::string> schedule = std::string("continuous");
  bool enabled = true;
};

// One probe of a task set with its public key.
struct PeerSpec {
  ProbeId probe_id{};
  std::optional<std::string> public_key = std::string();
};

// A versioned set of scheduled tasks with the probes they involve.
struct TaskSet {
  std::int64_t version = 0;
  std::optional<NullableList<TaskSpec>> tasks = NullableList<TaskSpec>();
  std::optional<NullableList<PeerSpec>> peers = NullableList<PeerSpec>();
  std::int64_t probe_agents_version = 0;
};

// One phase of a test plan.
struct TestPhase {
  std::optional<std::string> kind = std::string();
  std::optional<ParamMap> params = ParamMap();
  std::int32_t duration_seconds = 0;
};

// Request to run a test with one probe.
struct TestRunParams {
  TestId test_id{};
  ProbeId probe_id{};
  std::optional<std::string> plan = std::string();
  std::optional<NullableList<TestPhase>> phases = NullableList<TestPhase>();
};

// Answer to TestRunParams.
struct TestRunResult {
  bool accepted = false;
};

// Request to cancel a test.
struct TestCancelParams {
  TestId test_id{};
};

// Status report of a test.
struct TestStatusParams {
  TestId test_id{};
  std::optional<std::string> status = std::string();
  std::optional<std::int32_t> phase{};
  std::optional<std::string> error_code{};
};

// Notice about a probe's disconnection.
struct ProbeDisconnectParams {
  ProbeId probe_id{};
};

}  // namespace tessal::protocol
