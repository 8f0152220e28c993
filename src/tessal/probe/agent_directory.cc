#include "tessal/probe/agent_directory.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace tessal::probe {
namespace {

namespace fs = std::filesystem;

constexpr char kUnreadable[] = "agents.json is unreadable, using the bootstrap list";

void LogSkipped(corvan::core::INodeLog& log, std::string_view file,
                const std::vector<SkippedAgent>& skipped) {
  for (const SkippedAgent& entry : skipped) {
    log.Warn("agent entry skipped", {{"file", file}, {"err", entry.reason}});
  }
}

// Whether something is at `path`; a path that cannot be examined counts as present, so that
// reading it reports why.
bool Exists(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present and the load
  // is still attempted.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  return status.type() != fs::file_type::not_found;
}

}  // namespace

AgentDirectory::AgentDirectory(const corvan::hosting::ConfigStore& store,
                               const std::string& config_dir, const ProbeFile& file,
                               corvan::core::INodeLog& log)
    : store_(store), log_(log) {
  UsableAgents bootstrap = SelectUsableAgents(file.bootstrap);
  LogSkipped(log_, "probe.json", bootstrap.skipped);
  agents_ = std::move(bootstrap.agents);
  LoadCache((fs::path(config_dir) / kCacheName).string());
}

void AgentDirectory::LoadCache(const std::string& path) {
  if (!Exists(path)) return;
  AgentsCache cache;
  try {
    cache = ProbeConfigContext::Load<AgentsCache>(path);
  } catch (const std::exception& error) {
    log_.Warn(kUnreadable, {{"err", error.what()}});
    return;
  }
  // The cached version is dropped together with the empty list: a cache of version 7 without
  // agents leaves version_ at 0, so a list of version 3 is still accepted later.
  if (cache.agents.empty()) return;
  UsableAgents usable = SelectUsableAgents(cache.agents);
  LogSkipped(log_, kCacheName, usable.skipped);
  if (usable.agents.empty()) {
    log_.Warn(kUnreadable, {{"err", path + " holds no usable agent"}});
    return;
  }
  // Construction: nobody else sees the directory yet.
  agents_ = std::move(usable.agents);
  version_ = cache.version;
}

std::int64_t AgentDirectory::Version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::vector<BootstrapAgent> AgentDirectory::Agents() const {
  std::lock_guard lock(mutex_);
  return agents_;
}

void AgentDirectory::AddChangedHandler(std::function<void()> handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

boost::asio::awaitable<void> AgentDirectory::ApplyAsync(protocol::ProbeAgentsResult result) {
  std::optional<std::string> refused;
  std::vector<BootstrapAgent> list;
  if (!result.agents) {
    refused = "agents is null";
  } else {
    list.reserve(result.agents->size());
    for (std::size_t i = 0; i < result.agents->size() && !refused; ++i) {
      const std::optional<protocol::AgentEndpoint>& entry = (*result.agents)[i];
      if (!entry) {
        refused = "agent " + std::to_string(i) + " is null";
      } else {
        list.push_back(ToBootstrapAgent(*entry));
      }
    }
    if (!refused) refused = CheckAgentList(list);
  }
  if (refused) {
    log_.Warn("agent list refused", {{"err", *refused}});
    co_return;
  }

  const std::size_t count = list.size();
  {
    std::lock_guard lock(mutex_);
    if (result.version < version_ || (result.version == version_ && SameAgents(list, agents_))) {
      co_return;
    }
    version_ = result.version;
    agents_ = std::move(list);
  }

  co_await saver_.RunAsync([this] { SaveNewest(); });
  log_.Info("agent list updated",
            {{"version", result.version}, {"agents", static_cast<std::int64_t>(count)}});

  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = handlers_;
  }
  for (const auto& handler : handlers) handler();
}

void AgentDirectory::SaveNewest() {
  AgentsCache cache;
  {
    // The state newest now: a save that queued behind another writes what was accepted since.
    std::lock_guard lock(mutex_);
    cache.version = version_;
    cache.agents = agents_;
  }
  try {
    store_.Write(kCacheName, ProbeConfigContext::Write(cache));
  } catch (const std::exception& error) {
    log_.Warn("could not save agents.json", {{"err", error.what()}});
  }
}

bool AgentDirectory::SameAgents(std::span<const BootstrapAgent> a,
                                std::span<const BootstrapAgent> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

bool AgentDirectory::Same(const BootstrapAgent& a, const BootstrapAgent& b) {
  return a.agent_id == b.agent_id && a.host == b.host && a.tcp_port == b.tcp_port &&
         a.spki == b.spki;
}

BootstrapAgent AgentDirectory::ToBootstrapAgent(const protocol::AgentEndpoint& endpoint) {
  BootstrapAgent agent;
  agent.agent_id = endpoint.agent_id.ToString();
  // A missing host or spki becomes an empty string, which CheckAgent refuses, so in Apply one such
  // endpoint rejects the whole list.
  agent.host = endpoint.host.value_or(std::string());
  agent.tcp_port = endpoint.tcp_port;
  agent.spki = endpoint.spki.value_or(std::string());
  return agent;
}

}  // namespace tessal::probe
