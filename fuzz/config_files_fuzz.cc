// Any text read as probe.json and as agents.json through the probe's own mapping and the agent
// list check, and as a pushed agent list through the same check: a read either yields a record
// or fails with JsonError, never another failure; the agents kept from a file pass the whole-list
// check; a record read writes without a null and its text settles after one round trip (a
// written file always reads back to the same text).
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/json.h"
#include "fuzz_check.h"
#include "tessal/probe/agent_directory.h"
#include "tessal/probe/config_files.h"
#include "tessal/protocol/tessal_json.h"

namespace {

using tessal::probe::AgentDirectory;
using tessal::probe::AgentsCache;
using tessal::probe::BootstrapAgent;
using tessal::probe::ProbeConfigContext;
using tessal::probe::ProbeFile;

template <class T>
std::optional<T> TryParse(std::string_view text) {
  try {
    return ProbeConfigContext::Parse<T>(text);
  } catch (const corvan::core::JsonError&) {
    return std::nullopt;
  }
}

bool HoldsNull(const boost::json::value& value) {
  if (value.is_null()) return true;
  if (value.is_object()) {
    for (const auto& entry : value.get_object()) {
      if (HoldsNull(entry.value())) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value.get_array()) {
      if (HoldsNull(element)) return true;
    }
  }
  return false;
}

template <class T>
void CheckSettles(const T& record) {
  const std::string written = ProbeConfigContext::Write(record);
  FUZZ_CHECK(!HoldsNull(corvan::core::ParseJsonText(written)));
  const std::optional<T> again = TryParse<T>(written);
  FUZZ_CHECK(again.has_value());
  const std::string settled = ProbeConfigContext::Write(*again);
  const std::optional<T> third = TryParse<T>(settled);
  FUZZ_CHECK(third.has_value());
  FUZZ_CHECK(ProbeConfigContext::Write(*third) == settled);
}

void CheckKept(const std::vector<BootstrapAgent>& list) {
  const tessal::probe::UsableAgents usable = tessal::probe::SelectUsableAgents(list);
  FUZZ_CHECK(usable.agents.size() + usable.skipped.size() == list.size());
  FUZZ_CHECK(!tessal::probe::CheckAgentList(usable.agents).has_value());
}

void CheckProbeFile(std::string_view text) {
  const std::optional<ProbeFile> file = TryParse<ProbeFile>(text);
  if (!file) return;
  CheckKept(file->bootstrap);
  CheckSettles(*file);
}

void CheckAgentsCache(std::string_view text) {
  const std::optional<AgentsCache> cache = TryParse<AgentsCache>(text);
  if (!cache) return;
  CheckKept(cache->agents);
  CheckSettles(*cache);
  // What the directory would save from the usable entries reads back as the same agents.
  AgentsCache saved{cache->version, tessal::probe::SelectUsableAgents(cache->agents).agents};
  const std::optional<AgentsCache> back = TryParse<AgentsCache>(ProbeConfigContext::Write(saved));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->version == saved.version);
  FUZZ_CHECK(AgentDirectory::SameAgents(back->agents, saved.agents));
}

void CheckPushedList(std::string_view text) {
  std::optional<tessal::protocol::ProbeAgentsResult> result;
  try {
    result = tessal::protocol::TessalJsonContext::Parse<tessal::protocol::ProbeAgentsResult>(text);
  } catch (const corvan::core::JsonError&) {
    return;
  }
  if (!result || !result->agents) return;
  std::vector<BootstrapAgent> list;
  for (const auto& entry : *result->agents) {
    if (!entry) return;
    list.push_back(AgentDirectory::ToBootstrapAgent(*entry));
  }
  // A list the check accepts is one the directory may save: it must read back unchanged.
  if (tessal::probe::CheckAgentList(list)) return;
  const AgentsCache saved{result->version, list};
  const std::optional<AgentsCache> back = TryParse<AgentsCache>(ProbeConfigContext::Write(saved));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(AgentDirectory::SameAgents(back->agents, list));
  FUZZ_CHECK(tessal::probe::SelectUsableAgents(back->agents).skipped.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The files are read behind an optional byte-order mark.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  CheckProbeFile(text);
  CheckAgentsCache(text);
  CheckPushedList(text);
  return 0;
}
