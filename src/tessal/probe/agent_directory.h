// The list of agents the probe should be connected to, with its version: the bootstrap list of
// probe.json or the list cached in agents.json at start, then every newer list an agent pushes or
// returns. The supervisor reads the list and waits for the change signal; the agent connections
// read the version and apply the lists they receive. One directory per process; thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "corvan/core/blocking_thread.h"
#include "corvan/core/log.h"
#include "corvan/hosting/config_store.h"
#include "tessal/probe/config_files.h"
#include "tessal/protocol/messages.h"

namespace tessal::probe {

class AgentDirectory {
 public:
  // Takes the bootstrap list of `file` (entries that fail CheckAgent or repeat an id are skipped,
  // one warn line "agent entry skipped" each) and then reads <config_dir>/agents.json, if there is
  // one, through ProbeConfigContext: a cache with usable agents replaces the bootstrap list and
  // gives its version; an empty cache is passed over silently; an unreadable cache, or one whose
  // every entry is unusable, logs warn "agents.json is unreadable, using the bootstrap list" with
  // `err`. Never fails because of the file. `store` is the store of `config_dir`; it is copied.
  AgentDirectory(const corvan::hosting::ConfigStore& store, const std::string& config_dir,
                 const ProbeFile& file, corvan::core::INodeLog& log);
  AgentDirectory(const AgentDirectory&) = delete;
  AgentDirectory& operator=(const AgentDirectory&) = delete;

  // The current version: 0 while the list is the bootstrap list.
  std::int64_t Version() const;
  // A copy of the current list; later updates do not change it.
  std::vector<BootstrapAgent> Agents() const;

  // Adds a handler that every accepted change calls once, on the applying thread, after the list
  // is saved and logged and outside every lock of the directory. Thread-safe.
  void AddChangedHandler(std::function<void()> handler);

  // Takes a list an agent pushed ("tessal.probe.agents_changed") or returned
  // ("tessal.probe.agents"). A list that CheckAgentList refuses, that holds a null entry or whose
  // "agents" is null is refused whole: warn "agent list refused" with `err`, nothing changes.
  // Otherwise it is ignored when its version is lower than the current one, or equal with the
  // same agents (SameAgents). An accepted list replaces the current one; then agents.json is
  // rewritten with the newest accepted list (a failure logs warn "could not save agents.json" with
  // `err` and the update stands), info "agent list updated" is logged with `version` and `agents`
  // (the count), and the changed handlers run, on the caller's executor. The save (its writes and
  // syncs of file and directory) runs on the directory's own saving thread, one save at a time,
  // so the caller's thread is never held by the disk; the caller's coroutine waits for it. Never
  // throws for anything the list holds; safe from several connections at once. The directory
  // must outlive the call.
  boost::asio::awaitable<void> ApplyAsync(protocol::ProbeAgentsResult result);

  // Same length and Same at every position.
  static bool SameAgents(std::span<const BootstrapAgent> a, std::span<const BootstrapAgent> b);
  // The same agent_id, host, tcp_port and spki, compared byte by byte.
  static bool Same(const BootstrapAgent& a, const BootstrapAgent& b);
  // The endpoint's id text, host, tcp_port and spki (a missing text as the empty string); its
  // name and UDP ports are dropped.
  static BootstrapAgent ToBootstrapAgent(const protocol::AgentEndpoint& endpoint);

  // The file name of the cache inside the configuration directory.
  static constexpr char kCacheName[] = "agents.json";

 private:
  void LoadCache(const std::string& path);
  void SaveNewest();

  const corvan::hosting::ConfigStore store_;
  corvan::core::INodeLog& log_;

  // Guards the list and the version only; no file access, log call or handler runs under it.
  mutable std::mutex mutex_;
  std::vector<BootstrapAgent> agents_;
  std::int64_t version_ = 0;

  // Saves run here, one at a time, each writing the state that is newest when it writes.
  corvan::core::BlockingThread saver_{"agents-save"};

  std::mutex handlers_mutex_;
  std::vector<std::function<void()>> handlers_;
};

}  // namespace tessal::probe
