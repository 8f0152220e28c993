// The control messages that a probe sends or handles: the params and results of the "tessal."
// methods and the state document "line_task_set". They are plain data: every member starts at its
// default and is then set by the program or by the reader. Their JSON form comes from the field
// lists of tessal_json.h; read and write them through TessalJsonContext.
//
// A string, list, map or record member is a std::optional that starts engaged; it holds no value
// only when a message gave it as JSON null, and it is then left out when written again. Elements
// of record lists are optional too: "tasks":[null] reads as one task without a value, and the
// consumer decides what that means.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvan/core/string_id.h"
#include "tessal/protocol/ids.h"

namespace tessal::protocol {

// A kind's parameters by name, each value any JSON value (null included), in the order of the
// text. ParamResolution::Resolve checks it against the kind.
using ParamMap = boost::json::object;

// A list whose elements may each be JSON null.
template <class T>
using NullableList = std::vector<std::optional<T>>;

// Params of "tessal.clock".
struct ClockParams {
  std::int64_t probe_mono_us = 0;  // the probe's monotonic clock at the request, microseconds
};

// Result of "tessal.clock".
struct ClockResult {
  std::int64_t agent_mono_us = 0;  // the agent's monotonic clock when it answered, microseconds
};

// Params of "tessal.probe.agents".
struct ProbeAgentsParams {
  std::int64_t have_version = 0;  // version of the agent list the probe holds
};

// One agent as a probe reaches it.
struct AgentEndpoint {
  corvan::core::NodeId agent_id{};
  std::optional<std::string> name = std::string();  // display name
  std::optional<std::string> host = std::string();  // host name or address of the control port
  std::int32_t tcp_port = 0;
  std::optional<std::vector<std::int32_t>> udp_ports = std::vector<std::int32_t>();
  // Pin of the agent's TLS key: base64 of the SHA-256 digest of its SubjectPublicKeyInfo.
  std::optional<std::string> spki = std::string();
};

// Result of "tessal.probe.agents" and params of "tessal.probe.agents_changed": a versioned list.
struct ProbeAgentsResult {
  std::int64_t version = 0;
  std::optional<NullableList<AgentEndpoint>> agents = NullableList<AgentEndpoint>();
};

// One continuous measurement task.
struct LineTask {
  TaskId id{};
  std::optional<std::string> kind = std::string();  // kind id of the catalogue, e.g. "udp_echo"
  std::optional<ParamMap> params = ParamMap();
  std::uint32_t stream_id = 0;  // data-plane stream id of the task
  std::int32_t port = 0;        // the agent's data-plane port the task's block uses
};

// The state document "line_task_set": the complete set of line tasks one probe is to run.
struct LineTaskSet {
  std::int64_t version = 0;
  std::optional<NullableList<LineTask>> tasks = NullableList<LineTask>();
  std::optional<std::vector<std::int32_t>> udp_ports = std::vector<std::int32_t>();
  std::optional<std::vector<std::int32_t>> tcp_ports = std::vector<std::int32_t>();
};

// Params of "tessal.test.phase": starts one phase of an on-demand test.
struct TestPhaseStartParams {
  TestId test_id{};
  std::int32_t phase = 0;
  std::optional<std::string> kind = std::string();
  std::optional<ParamMap> params = ParamMap();  // "direction" among them where the kind has one
  std::uint32_t stream_id = 0;
  std::int32_t duration_seconds = 0;  // planned length; a phase ends on "tessal.test.phase_end"
  std::int32_t port = 0;
};

// Result of "tessal.test.phase".
struct TestPhaseStartResult {
  bool accepted = false;
  // Why a phase was refused, when the refusal is the session's budget ("budget_exceeded");
  // omitted otherwise.
  std::optional<std::string> reason{};
};

// Params of "tessal.test.phase_end".
struct TestPhaseEndParams {
  TestId test_id{};
  std::int32_t phase = 0;
  std::uint32_t stream_id = 0;
  std::int64_t sent_count = 0;  // what the agent sent in the phase, for the final flush
};

// Result of "tessal.test.phase_end".
struct TestPhaseEndResult {
  std::int32_t fragments = 0;  // fragments the final flush shipped
};

// Params of the notification "tessal.test.abort".
struct TestAbortParams {
  TestId test_id{};
};

}  // namespace tessal::protocol
