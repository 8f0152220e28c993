// The one JSON mapping table of the measurement protocol: the field list of every control
// message, every agent-side record and the raw chunk header, declared here and nowhere else, and
// TessalJsonContext, through which all of them are written and read.
//
// The rules, the same for every record: members are written in declaration order under their
// snake_case names, compact; a string, list, map or record member without a value and an empty
// optional are left out, while numbers, booleans and ids are always written (an id without text
// as null). On read names match exactly, unknown members are skipped however deep, absent members
// keep their defaults, a given list or map replaces the default one, a repeated member keeps its
// last value, numbers are JSON numbers only (integers without fraction or exponent, in range),
// JSON null leaves a string, list, map or record member without a value and fails for a number,
// a boolean or an id ("id must be a string"). Any fault fails the whole read with a JsonError; no
// partly filled record is returned.
//
// The table is compile-time data: nothing is built at run time and nothing is shared mutably, so
// every connection reads and writes through it at once without a lock.
//
//   std::string text = TessalJsonContext::Write(ClockParams{.probe_mono_us = 1234});
//   std::optional<LineTaskSet> set = TessalJsonContext::Parse<LineTaskSet>(doc_text);
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvan/core/json.h"
#include "corvan/core/json_record.h"
#include "tessal/protocol/agent_records.h"
#include "tessal/protocol/messages.h"
#include "tessal/protocol/raw_chunk_header.h"

namespace tessal::protocol {

// ---- control messages ----

constexpr auto DescribeJson(corvan::core::JsonType<ClockParams>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"probe_mono_us", &ClockParams::probe_mono_us});
}

constexpr auto DescribeJson(corvan::core::JsonType<ClockResult>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"agent_mono_us", &ClockResult::agent_mono_us});
}

constexpr auto DescribeJson(corvan::core::JsonType<ProbeAgentsParams>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"have_version", &ProbeAgentsParams::have_version});
}

constexpr auto DescribeJson(corvan::core::JsonType<AgentEndpoint>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"agent_id", &AgentEndpoint::agent_id},
      JsonField{"name", &AgentEndpoint::name}, JsonField{"host", &AgentEndpoint::host},
      JsonField{"tcp_port", &AgentEndpoint::tcp_port},
      JsonField{"udp_ports", &AgentEndpoint::udp_ports}, JsonField{"spki", &AgentEndpoint::spki});
}

constexpr auto DescribeJson(corvan::core::JsonType<ProbeAgentsResult>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"version", &ProbeAgentsResult::version},
                                  JsonField{"agents", &ProbeAgentsResult::agents});
}

constexpr auto DescribeJson(corvan::core::JsonType<LineTask>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"id", &LineTask::id},
      JsonField{"kind", &LineTask::kind}, JsonField{"params", &LineTask::params},
      JsonField{"stream_id", &LineTask::stream_id}, JsonField{"port", &LineTask::port});
}

constexpr auto DescribeJson(corvan::core::JsonType<LineTaskSet>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"version", &LineTaskSet::version},
      JsonField{"tasks", &LineTaskSet::tasks}, JsonField{"udp_ports", &LineTaskSet::udp_ports},
      JsonField{"tcp_ports", &LineTaskSet::tcp_ports});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestPhaseStartParams>) {
  using corvan::core::JsonField;
  using R = TestPhaseStartParams;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"test_id", &R::test_id},
      JsonField{"phase", &R::phase}, JsonField{"kind", &R::kind}, JsonField{"params", &R::params},
      JsonField{"stream_id", &R::stream_id}, JsonField{"duration_s", &R::duration_seconds},
      JsonField{"port", &R::port});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestPhaseStartResult>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"accepted", &TestPhaseStartResult::accepted},
                                  JsonField{"reason", &TestPhaseStartResult::reason});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestPhaseEndParams>) {
  using corvan::core::JsonField;
  using R = TestPhaseEndParams;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit, JsonField{"test_id", &R::test_id},
                                  JsonField{"phase", &R::phase},
                                  JsonField{"stream_id", &R::stream_id},
                                  JsonField{"sent_count", &R::sent_count});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestPhaseEndResult>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"fragments", &TestPhaseEndResult::fragments});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestAbortParams>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"test_id", &TestAbortParams::test_id});
}

// ---- agent-side records ----

constexpr auto DescribeJson(corvan::core::JsonType<LocalLimits>) {
  using corvan::core::JsonField;
  using R = LocalLimits;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"max_total_mbps", &R::max_total_mbps},
                                  JsonField{"max_total_pps", &R::max_total_pps},
                                  JsonField{"allowed_target_cidrs", &R::allowed_target_cidrs},
                                  JsonField{"max_concurrent_tests", &R::max_concurrent_tests});
}

constexpr auto DescribeJson(corvan::core::JsonType<AgentEnrollMeta>) {
  using corvan::core::JsonField;
  using R = AgentEnrollMeta;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"probe_tcp_port", &R::probe_tcp_port},
      JsonField{"probe_udp_ports", &R::probe_udp_ports}, JsonField{"public_host", &R::public_host},
      JsonField{"kinds", &R::kinds});
}

constexpr auto DescribeJson(corvan::core::JsonType<AgentHelloMeta>) {
  using corvan::core::JsonField;
  using R = AgentHelloMeta;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"tls_spki", &R::tls_spki},
                                  JsonField{"probe_tcp_port", &R::probe_tcp_port},
                                  JsonField{"probe_udp_ports", &R::probe_udp_ports},
                                  JsonField{"local_limits", &R::local_limits});
}

constexpr auto DescribeJson(corvan::core::JsonType<ConnectedProbe>) {
  using corvan::core::JsonField;
  using R = ConnectedProbe;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"id", &R::id}, JsonField{"version", &R::version},
      JsonField{"remote", &R::remote}, JsonField{"since_utc_ms", &R::since_utc_ms});
}

constexpr auto DescribeJson(corvan::core::JsonType<AgentHeartbeatExtra>) {
  using corvan::core::JsonField;
  using R = AgentHeartbeatExtra;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"sessions", &R::sessions},
      JsonField{"probes", &R::probes}, JsonField{"pps_in", &R::pps_in},
      JsonField{"pps_out", &R::pps_out}, JsonField{"dropped_invalid", &R::dropped_invalid},
      JsonField{"dropped_rate_limited", &R::dropped_rate_limited},
      JsonField{"queue_bytes", &R::queue_bytes});
}

constexpr auto DescribeJson(corvan::core::JsonType<AgentEventParams>) {
  using corvan::core::JsonField;
  using R = AgentEventParams;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"probe", &R::probe}, JsonField{"kind", &R::kind},
      JsonField{"at_utc_ms", &R::at_utc_ms}, JsonField{"detail", &R::detail});
}

constexpr auto DescribeJson(corvan::core::JsonType<HostSnapshot>) {
  using corvan::core::JsonField;
  using R = HostSnapshot;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"cpu_percent", &R::cpu_percent},
      JsonField{"mem_used", &R::mem_used}, JsonField{"mem_total", &R::mem_total},
      JsonField{"disk_used", &R::disk_used}, JsonField{"disk_total", &R::disk_total},
      JsonField{"net_rx_total", &R::net_rx_total}, JsonField{"net_tx_total", &R::net_tx_total},
      JsonField{"net_rx_bps", &R::net_rx_bps}, JsonField{"net_tx_bps", &R::net_tx_bps},
      JsonField{"uptime_s", &R::uptime_seconds}, JsonField{"at_utc_ms", &R::at_utc_ms});
}

constexpr auto DescribeJson(corvan::core::JsonType<TaskSpec>) {
  using corvan::core::JsonField;
  using R = TaskSpec;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Omit, JsonField{"id", &R::id}, JsonField{"scope", &R::scope},
      JsonField{"kind", &R::kind}, JsonField{"target", &R::target}, JsonField{"params", &R::params},
      JsonField{"schedule", &R::schedule}, JsonField{"enabled", &R::enabled});
}

constexpr auto DescribeJson(corvan::core::JsonType<PeerSpec>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"probe_id", &PeerSpec::probe_id},
                                  JsonField{"pubkey", &PeerSpec::public_key});
}

constexpr auto DescribeJson(corvan::core::JsonType<TaskSet>) {
  using corvan::core::JsonField;
  using R = TaskSet;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit, JsonField{"version", &R::version},
                                  JsonField{"tasks", &R::tasks}, JsonField{"peers", &R::peers},
                                  JsonField{"probe_agents_version", &R::probe_agents_version});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestPhase>) {
  using corvan::core::JsonField;
  using R = TestPhase;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit, JsonField{"kind", &R::kind},
                                  JsonField{"params", &R::params},
                                  JsonField{"duration_s", &R::duration_seconds});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestRunParams>) {
  using corvan::core::JsonField;
  using R = TestRunParams;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit, JsonField{"test_id", &R::test_id},
                                  JsonField{"probe_id", &R::probe_id}, JsonField{"plan", &R::plan},
                                  JsonField{"phases", &R::phases});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestRunResult>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"accepted", &TestRunResult::accepted});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestCancelParams>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"test_id", &TestCancelParams::test_id});
}

constexpr auto DescribeJson(corvan::core::JsonType<TestStatusParams>) {
  using corvan::core::JsonField;
  using R = TestStatusParams;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit, JsonField{"test_id", &R::test_id},
                                  JsonField{"status", &R::status}, JsonField{"phase", &R::phase},
                                  JsonField{"error_code", &R::error_code});
}

constexpr auto DescribeJson(corvan::core::JsonType<ProbeDisconnectParams>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
                                  JsonField{"probe_id", &ProbeDisconnectParams::probe_id});
}

// ---- the context ----

namespace tessal_json_detail {

template <class T, class... Types>
inline constexpr bool kOneOf = (std::is_same_v<T, Types> || ...);

}  // namespace tessal_json_detail

// The records of the table: the control messages, the agent-side records and the raw chunk
// header with its member records. Asking the context about any other type does not compile.
template <class T>
concept TessalJsonRecord = tessal_json_detail::kOneOf<
    T,
    // control messages
    ClockParams, ClockResult, ProbeAgentsParams, ProbeAgentsResult, AgentEndpoint, LineTaskSet,
    LineTask, TestPhaseStartParams, TestPhaseStartResult, TestPhaseEndParams, TestPhaseEndResult,
    TestAbortParams,
    // raw chunk header
    RawChunkHeader, ChunkClock, StreamHeader, ColumnHeader,
    // agent side
    AgentEnrollMeta, AgentHelloMeta, LocalLimits, AgentHeartbeatExtra, ConnectedProbe,
    AgentEventParams, HostSnapshot, TaskSet, TaskSpec, PeerSpec, TestRunParams, TestPhase,
    TestRunResult, TestCancelParams, TestStatusParams, ProbeDisconnectParams>;

class TessalJsonContext {
 public:
  TessalJsonContext() = delete;

  // Whether a type is one of the table's records.
  template <class T>
  static constexpr bool Contains = TessalJsonRecord<T>;

  // A record into a JSON writer; an empty optional is written as null.
  template <TessalJsonRecord T>
  static void Write(corvan::core::JsonWriter& writer, const T& record) {
    corvan::core::WriteJson(writer, record);
  }
  template <TessalJsonRecord T>
  static void Write(corvan::core::JsonWriter& writer, const std::optional<T>& record) {
    corvan::core::WriteJson(writer, record);
  }

  // A record as compact JSON text; an empty optional as "null".
  template <TessalJsonRecord T>
  static std::string Write(const T& record) {
    return corvan::core::ToJson(record);
  }
  template <TessalJsonRecord T>
  static std::string Write(const std::optional<T>& record) {
    return corvan::core::ToJson(record);
  }

  // A record from a parsed value: none for JSON null, JsonError for anything else that is not a
  // record of that type.
  template <TessalJsonRecord T>
  static std::optional<T> Read(const boost::json::value& json) {
    return corvan::core::FromJson<std::optional<T>>(json);
  }

  // As Read, from UTF-8 text, parsed strictly (ParseJsonText).
  template <TessalJsonRecord T>
  static std::optional<T> Parse(std::string_view text) {
    return Read<T>(corvan::core::ParseJsonText(text));
  }

  // A record from a document member that tells JSON null from a missing member (the value of a
  // state document): none both when the member was missing and when it was JSON null; callers
  // that treat the two apart test `doc.HasValue()` first.
  template <TessalJsonRecord T>
  static std::optional<T> ReadDocument(const corvan::core::JsonElement& doc) {
    if (!doc.HasValue()) return std::nullopt;
    return Read<T>(*doc.value);
  }
};

}  // namespace tessal::protocol
