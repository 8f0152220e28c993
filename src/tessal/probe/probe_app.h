// The probe's supervisor: it owns what all agent connections share and keeps exactly one running
// AgentConnection per agent of the agent directory, reconciling the running connections with the
// directory's list at start, after every change of the list and, against an empty list, at the
// stop. Start-up builds it and hands RunAsync to the process shell.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/completion.h"
#include "corvan/core/log.h"
#include "corvan/core/task.h"
#include "corvan/core/time_source.h"
#include "tessal/measurement/block_catalog.h"
#include "tessal/measurement/data_plane_thread.h"
#include "tessal/probe/agent_connection.h"
#include "tessal/probe/config_files.h"
#include "tessal/probe/connection_env.h"

namespace tessal::probe {

// Which running connections a pass stops and which agents it starts: a running agent stays when
// the list holds it unchanged (same id, host, port and pin); the others stop. Agents of the list
// that are not running start, in list order; of agents repeating an id the first counts, and
// entries without an id are passed over.
struct ReconcilePlan {
  std::vector<std::string> stop;      // agent ids, in the order of `running`
  std::vector<BootstrapAgent> start;  // in list order
};
ReconcilePlan PlanReconcile(const std::vector<BootstrapAgent>& running,
                            const std::vector<BootstrapAgent>& wanted);

class ProbeApp {
 public:
  // How long the stop of one connection waits for its task.
  static constexpr std::chrono::seconds kStopBound{10};

  // What runs for one agent until its token is cancelled: an AgentConnection's RunAsync in the
  // probe; a test may set its own (SetConnectionRunner).
  using ConnectionRunner =
      std::function<boost::asio::awaitable<void>(BootstrapAgent agent, corvan::core::CancelToken)>;

  // One running connection.
  class Running {
   public:
    // Starts `runner` for `agent` on `executor` with a cancellation of its own.
    static std::unique_ptr<Running> Start(BootstrapAgent agent, const ConnectionRunner& runner,
                                          const boost::asio::any_io_executor& executor);
    const BootstrapAgent& Agent() const noexcept { return agent_; }
    // Cancels the connection and waits for its task at most kStopBound on `stop_time`; a task
    // that does not end by then is left to end by itself.
    boost::asio::awaitable<void> StopAsync(corvan::core::ITimeSource& stop_time);

   private:
    Running() = default;
    corvan::core::CancelSource cts_;
    corvan::core::Task<void> run_task_;
    BootstrapAgent agent_;
  };

  // Builds the shared pieces: the configuration store over `config_dir`, the agent directory
  // (which reads agents.json and may log its warning), then the key import (InvalidData
  // "private_key is not a valid PKCS#8 key: ..."), the clock and the connection environment.
  // Connections run on `executor`; their stops are bounded on `stop_time`; their blocks come from
  // `kinds` (the engine's catalogue in the probe), which must outlive the supervisor.
  ProbeApp(ProbeFile file, const std::string& config_dir, corvan::core::ITimeSource& time,
           std::shared_ptr<corvan::core::INodeLog> log, boost::asio::any_io_executor executor,
           corvan::core::ITimeSource& stop_time = corvan::core::SystemTimeSource::Instance(),
           const measurement::BlockTable& kinds = measurement::BlockCatalog::Table());
  ProbeApp(const ProbeApp&) = delete;
  ProbeApp& operator=(const ProbeApp&) = delete;
  ~ProbeApp();

  const std::shared_ptr<const ConnectionEnv>& Env() const noexcept { return env_; }

  // Replaces what runs for each agent; before RunAsync only.
  void SetConnectionRunner(ConnectionRunner runner) { runner_ = std::move(runner); }

  // Reconciles and waits for changes until `token` is cancelled, then stops every connection.
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token);

 private:
  boost::asio::awaitable<void> ReconcileAsync(std::vector<BootstrapAgent> agents,
                                              corvan::core::CancelToken token);
  std::vector<BootstrapAgent> RunningList() const;
  // The wake signal: every change of the directory lets the loop make one more pass. Shared
  // with the directory's handler, which may run on a connection that outlives the supervisor,
  // and released from whichever connection's strand applied a list: the one lock of the
  // supervisor guards its count and waiter.
  struct WakeSignal;

  std::shared_ptr<corvan::core::INodeLog> log_;
  boost::asio::any_io_executor executor_;
  corvan::core::ITimeSource& stop_time_;
  const measurement::BlockTable& kinds_;
  measurement::DataPlaneThread plane_;
  std::shared_ptr<const ConnectionEnv> env_;
  ConnectionRunner runner_;

  // The running connections by agent id. Only RunAsync's own coroutine (its passes, one after
  // the other) touches it, so it takes no lock.
  std::map<std::string, std::unique_ptr<Running>> running_;

  std::shared_ptr<WakeSignal> wake_;
};

}  // namespace tessal::probe
