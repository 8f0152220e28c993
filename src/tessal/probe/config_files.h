// The probe's two configuration files: probe.json, the operator's configuration that start-up
// reads once, and agents.json, the probe's cache of the agent list that the agents last pushed,
// which the agent directory reads at start and rewrites after every accepted change. This header
// holds their records, ProbeConfigContext (the one mapping through which both are read and
// written) and the check that every agent list passes before the probe uses it.
//
//   ProbeFile file = ProbeConfigContext::Load<ProbeFile>("/etc/tessal/probe.json");  // InvalidData
//   std::string bytes = ProbeConfigContext::Write(AgentsCache{.version = 7, .agents = list});
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvan/core/json.h"
#include "corvan/core/json_record.h"
#include "corvan/hosting/config_store.h"

namespace tessal::probe {

// The probe's local limits for test phases.
struct ProbeLimits {
  // Highest rate in Mbit/s a UDP train test phase may ask for; also the blocks' rate cap.
  double max_test_mbps = 100.0;
  // Highest packet rate in packets/s a UDP train test phase may ask for; also what the blocks
  // size their row stores by.
  std::int64_t max_total_pps = 20000;
};

// One agent as the probe reaches it: an entry of the bootstrap list and of agents.json.
struct BootstrapAgent {
  std::string agent_id;  // the agent's node id, the key of the connections
  std::string host;      // host name or address of the agent's control port
  std::int32_t tcp_port = 0;
  // Pin of the agent's TLS key: base64 of the SHA-256 digest of its SubjectPublicKeyInfo.
  std::string spki;
};

// The document of probe.json.
struct ProbeFile {
  std::string probe_id;
  // Base64 of the probe's PKCS#8 signing key. Secret: never log it; see ImportProbeKey.
  std::string private_key;
  std::vector<BootstrapAgent> bootstrap;
  ProbeLimits limits;
};

// The document of agents.json.
struct AgentsCache {
  std::int64_t version = 0;
  std::vector<BootstrapAgent> agents;  // in the order the agent sent them
};

constexpr auto DescribeJson(corvan::core::JsonType<ProbeLimits>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Write,
                                  JsonField{"max_test_mbps", &ProbeLimits::max_test_mbps},
                                  JsonField{"max_total_pps", &ProbeLimits::max_total_pps});
}

constexpr auto DescribeJson(corvan::core::JsonType<BootstrapAgent>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Write, JsonField{"agent_id", &BootstrapAgent::agent_id},
      JsonField{"host", &BootstrapAgent::host}, JsonField{"tcp_port", &BootstrapAgent::tcp_port},
      JsonField{"spki", &BootstrapAgent::spki});
}

constexpr auto DescribeJson(corvan::core::JsonType<ProbeFile>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Write, JsonField{"probe_id", &ProbeFile::probe_id},
      JsonField{"private_key", &ProbeFile::private_key},
      JsonField{"bootstrap", &ProbeFile::bootstrap}, JsonField{"limits", &ProbeFile::limits});
}

constexpr auto DescribeJson(corvan::core::JsonType<AgentsCache>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(corvan::core::JsonNulls::Write,
                                  JsonField{"version", &AgentsCache::version},
                                  JsonField{"agents", &AgentsCache::agents});
}

template <class T>
concept ProbeConfigRecord = std::is_same_v<T, ProbeFile> || std::is_same_v<T, AgentsCache> ||
    std::is_same_v<T, ProbeLimits> || std::is_same_v<T, BootstrapAgent>;

// The JSON mapping of both files. Reading: the top level must be an object; names match exactly
// and case-sensitively, unknown members are skipped, absent members keep their defaults; strings
// only as JSON strings, numbers only as JSON numbers in the member's width, lists as arrays,
// records as objects; no comments or trailing commas, nesting at most 64 levels. A JSON null in
// place of any member reads as that member's default, and a null entry of a list is skipped, so
// the records never hold a null that could fail the probe later. Any other fault makes the whole
// document invalid (JsonError). Writing: compact UTF-8, members in declaration order; the records
// hold no null, so what is written always reads back the same.
class ProbeConfigContext {
 public:
  ProbeConfigContext() = delete;

  // A record from a parsed document.
  template <ProbeConfigRecord T>
  static T Read(const boost::json::value& document) {
    boost::json::value copy = WithoutNulls(document);
    // The copy holds the private key's text too: wiped once the record is read or refused.
    struct Wipe {
      boost::json::value& copy;
      ~Wipe() { corvan::hosting::ConfigStore::WipeStrings(copy); }
    } wipe{copy};
    return corvan::core::FromJson<T>(std::as_const(copy));
  }

  // A record from UTF-8 text (without a byte-order mark), parsed strictly.
  template <ProbeConfigRecord T>
  static T Parse(std::string_view text) {
    return Read<T>(corvan::core::ParseJsonText(text));
  }

  // A file through ConfigStore::Load: the byte-order mark skipped, InvalidData "config file <path>
  // does not exist", "<path> is not valid: <message>" or "<path> is empty"; IoError for other read
  // failures. The parser's messages name a position and never quote the file.
  template <ProbeConfigRecord T>
  static T Load(const std::string& path) {
    return corvan::hosting::ConfigStore::Load(
        path, [](const boost::json::value& document) { return Read<T>(document); });
  }

  // The compact JSON text of a record, as agents.json is written.
  template <ProbeConfigRecord T>
  static std::string Write(const T& record) {
    return corvan::core::ToJson(record);
  }

  // A copy of `document` with every null member of an object and every null element of an array
  // removed, at every depth.
  static boost::json::value WithoutNulls(const boost::json::value& document);
};

// ---- agent lists ----

// Limits every agent list must keep, wherever it comes from.
struct AgentListLimits {
  static constexpr std::size_t kMaxAgents = 1024;
  static constexpr std::size_t kMaxAgentIdChars = 128;
  static constexpr std::size_t kMaxHostChars = 253;
  static constexpr std::size_t kSpkiBytes = 32;
};

// Why one agent cannot be used, or none when it can: a non-empty agent_id of at most 128
// characters without control characters, a non-empty host of at most 253 characters without
// control characters or spaces, a tcp_port in 1..65535 and an spki that is strict base64 (44
// characters, canonical padding) of exactly 32 bytes. The reason names the member, never its text.
std::optional<std::string> CheckAgent(const BootstrapAgent& agent);

// Why a whole list cannot be used, or none when it can: every entry passes CheckAgent, no agent_id
// repeats, and the list holds at most 1,024 entries. The reason names the entry by its position
// ("agent 3: host is empty"), never by its text.
std::optional<std::string> CheckAgentList(std::span<const BootstrapAgent> agents);

// One entry that SelectUsableAgents left out, with the reason.
struct SkippedAgent {
  std::size_t index = 0;
  std::string reason;
};

struct UsableAgents {
  std::vector<BootstrapAgent> agents;
  std::vector<SkippedAgent> skipped;
};

// The entries of a list read from a file that can be used, in order: each entry that fails
// CheckAgent, repeats an earlier kept agent_id or comes after 1,024 kept entries is skipped.
UsableAgents SelectUsableAgents(std::span<const BootstrapAgent> agents);

// ---- limits ----

// `value` truncated toward zero into the 64-bit range, saturating at its ends; NaN gives 0. The
// conversion every limit from probe.json goes through, so no value there can overflow one.
std::int64_t ClampToInt64(double value) noexcept;
// `value` saturated into the 32-bit range.
std::int32_t ClampToInt32(std::int64_t value) noexcept;

// The packet rate of a UDP train of `mbps` Mbit/s in packets of `size` bytes (less than 1 counts
// as 1), as the limits count it: trunc(mbps * 10^6 * 0.125 / size), clamped into 64 bits.
std::int64_t UdpTrainPacketRate(double mbps, std::int64_t size) noexcept;

// Whether `limits` allow one UDP train phase of `mbps` Mbit/s in `size`-byte packets: `mbps` at
// most max_test_mbps and its packet rate at most max_total_pps (equal passes).
bool AllowsUdpTrain(const ProbeLimits& limits, double mbps, std::int64_t size) noexcept;

}  // namespace tessal::probe
