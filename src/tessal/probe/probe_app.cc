/*
 * Keeps the set of running agent connections equal to the directory's list. RunAsync loops over
 * ReconcileAsync, which compares the list with running_ through PlanReconcile, stops what left or
 * changed and starts what is new; the loop then waits on the WakeSignal that the directory's
 * change handler releases. The signal counts, so a change that arrives during a pass leads to
 * another pass instead of being lost. When the loop ends, by cancellation or failure, a last pass
 * against an empty list stops the remaining connections before a failure is rethrown.
 */
#include "tessal/probe/probe_app.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "corvan/core/errors.h"
#include "corvan/core/os_error.h"
#include "corvan/hosting/config_store.h"
#include "tessal/probe/agent_directory.h"
#include "tessal/probe/probe_key.h"

namespace tessal::probe {

namespace {
namespace asio = boost::asio;
namespace core = corvan::core;
}  // namespace

// A changed agent lands in both lists: with A running on port 1 and wanted on port 2, Same is
// false, so A goes into stop and, missing from kept, into start as well. The pointers in by_id and
// order refer into `wanted`, so they are good only within this call.
ReconcilePlan PlanReconcile(const std::vector<BootstrapAgent>& running,
                            const std::vector<BootstrapAgent>& wanted) {
  std::map<std::string, const BootstrapAgent*> by_id;
  std::vector<const BootstrapAgent*> order;
  for (const BootstrapAgent& agent : wanted) {
    if (agent.agent_id.empty()) continue;
    // emplace refuses a repeated id, so order holds an id once, at the place of its first entry.
    if (by_id.emplace(agent.agent_id, &agent).second) order.push_back(&agent);
  }
  ReconcilePlan plan;
  std::set<std::string> kept;
  for (const BootstrapAgent& agent : running) {
    const auto found = by_id.find(agent.agent_id);
    if (found != by_id.end() && AgentDirectory::Same(*found->second, agent)) {
      kept.insert(agent.agent_id);
    } else {
      plan.stop.push_back(agent.agent_id);
    }
  }
  for (const BootstrapAgent* agent : order) {
    if (!kept.contains(agent->agent_id)) plan.start.push_back(*agent);
  }
  return plan;
}

// A counting signal: Release adds one pass, WaitAsync takes one (waiting while there is none).
struct ProbeApp::WakeSignal {
  std::mutex mutex;
  std::int64_t count = 0;
  // Created by a wait that finds the count at zero and taken away by the next Release. A cancelled
  // wait leaves it in place, and the next wait uses it again.
  std::shared_ptr<core::Completion<void>> waiter;

  void Release() {
    std::shared_ptr<core::Completion<void>> woken;
    {
      std::lock_guard lock(mutex);
      // The count stops at the 32-bit maximum rather than overflowing. Nothing is lost by that, as
      // a pass reads the whole current list.
      if (count < std::numeric_limits<std::int32_t>::max()) ++count;
      woken = std::move(waiter);
    }
    // Completed outside the lock: a waiter resumed right here would lock the same mutex in
    // WaitAsync.
    if (woken) woken->TrySetValue();
  }

  asio::awaitable<void> WaitAsync(core::CancelToken token) {
    // Being woken does not yet take a pass. The loop goes round to claim one from count under the
    // lock, and waits again if there is none.
    for (;;) {
      std::shared_ptr<core::Completion<void>> wait;
      {
        std::lock_guard lock(mutex);
        if (count > 0) {
          --count;
          co_return;
        }
        if (!waiter) waiter = std::make_shared<core::Completion<void>>();
        wait = waiter;
      }
      co_await wait->WaitAsync(token);
    }
  }
};

std::unique_ptr<ProbeApp::Running> ProbeApp::Running::Start(BootstrapAgent agent,
                                                            const ConnectionRunner& runner,
                                                            const asio::any_io_executor& executor) {
  std::unique_ptr<Running> running(new Running());
  running->agent_ = std::move(agent);
  // Uses agent_ because the parameter has been moved from.
  running->run_task_ = core::Spawn(executor, runner(running->agent_, running->cts_.Token()));
  return running;
}

// Cancelling comes first, since otherwise the join would wait for a task nobody told to end.
// OperationCanceled from the join counts as a normal end; other exceptions go on to
// ReconcileAsync, which logs them and continues with the next stop.
asio::awaitable<void> ProbeApp::Running::StopAsync(core::ITimeSource& stop_time) {
  cts_.Cancel();
  try {
    co_await run_task_.JoinForAsync(stop_time, kStopBound);
  } catch (const core::OperationCanceled&) {
  }
}

namespace {

// The task keeps the connection alive as long as it runs, also past an abandoned stop.
asio::awaitable<void> RunConnectionAsync(std::shared_ptr<AgentConnection> connection,
                                         core::CancelToken token) {
  co_await connection->RunAsync(std::move(token));
}

}  // namespace

ProbeApp::ProbeApp(ProbeFile file, const std::string& config_dir, core::ITimeSource& time,
                   std::shared_ptr<core::INodeLog> log, asio::any_io_executor executor,
                   core::ITimeSource& stop_time, const measurement::BlockTable& kinds)
    : log_(std::move(log)),
      executor_(std::move(executor)),
      stop_time_(stop_time),
      kinds_(kinds),
      wake_(std::make_shared<WakeSignal>()) {
  const std::string absolute = std::filesystem::absolute(config_dir).lexically_normal().string();
  const corvan::hosting::ConfigStore store(absolute);
  auto directory = std::make_shared<AgentDirectory>(store, config_dir, file, *log_);
  // ImportProbeKey takes the text by reference and wipes it, so file.private_key is empty from
  // here on, also when the import throws.
  auto identity =
      std::make_shared<const corvan::identity::NodeIdentity>(ImportProbeKey(file.private_key));
  auto clock = std::make_shared<const measurement::MonoClock>(time);
  env_ = std::make_shared<const ConnectionEnv>(ConnectionEnv{
      std::move(identity), file.probe_id, file.limits, directory, std::move(clock), time, log_});
  directory->AddChangedHandler([wake = wake_] { wake->Release(); });
  runner_ = [this](BootstrapAgent agent, core::CancelToken token) {
    return RunConnectionAsync(
        std::make_shared<AgentConnection>(env_, std::move(agent), plane_, executor_, kinds_),
        std::move(token));
  };
  // Paced sends keep to their deadlines under load only with real-time priority; where the
  // operator grants none the thread keeps the ordinary policy and works as well as it can.
  const measurement::DataPlaneThread::Scheduling scheduling = plane_.RequestRealtime();
  if (!scheduling.realtime) {
    log_->Info("data-plane thread keeps SCHED_OTHER: real-time priority refused",
               {{"err", core::OsErrorName(scheduling.error)}});
  }
}

ProbeApp::~ProbeApp() = default;

asio::awaitable<void> ProbeApp::RunAsync(core::CancelToken token) {
  if (env_->directory->Agents().empty()) {
    // A list whose every entry was refused is not an empty one: the operator has to mend the
    // entries (each has its own "agent entry skipped" line), not add some.
    if (const std::size_t skipped = env_->directory->BootstrapSkipped(); skipped > 0) {
      log_->Warn("no agents known yet: every bootstrap entry of probe.json was skipped",
                 {{"skipped", static_cast<std::int64_t>(skipped)}});
    } else {
      log_->Warn("no agents known yet: probe.json has an empty bootstrap list");
    }
  }
  // The failure is stored because a catch handler cannot co_await, and the stopping pass has to
  // run before the exception leaves.
  std::exception_ptr failure;
  try {
    while (!token.IsCancellationRequested()) {
      co_await ReconcileAsync(env_->directory->Agents(), token);
      co_await wake_->WaitAsync(token);
    }
  } catch (const core::OperationCanceled&) {
    // A cancellation that `token` did not ask for is treated as a failure and rethrown after the
    // stops.
    if (!token.IsCancellationRequested()) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await ReconcileAsync({}, core::CancelToken());
  if (failure) std::rethrow_exception(failure);
}

std::vector<BootstrapAgent> ProbeApp::RunningList() const {
  std::vector<BootstrapAgent> running;
  for (const auto& [id, entry] : running_) running.push_back(entry->Agent());
  return running;
}

asio::awaitable<void> ProbeApp::ReconcileAsync(std::vector<BootstrapAgent> agents,
                                               core::CancelToken token) {
  // The connections to stop leave running_ before the first co_await, and this vector owns them
  // until their stops are over. The lookup needs no check for a miss, because the ids come from
  // running_ itself and nothing suspends in between.
  std::vector<std::unique_ptr<Running>> stopping;
  for (const std::string& id : PlanReconcile(RunningList(), agents).stop) {
    const auto found = running_.find(id);
    stopping.push_back(std::move(found->second));
    running_.erase(found);
  }
  // One stop after another; a failing stop never keeps the next from running.
  for (const auto& entry : stopping) {
    try {
      co_await entry->StopAsync(stop_time_);
    } catch (const std::exception& e) {
      log_->Warn("agent connection failed",
                 {{"agent", entry->Agent().agent_id}, {"err", e.what()}});
    }
  }
  // A stop may have been requested while the stops above were awaited; no connection may start
  // after that.
  if (token.IsCancellationRequested()) co_return;

  // Planned anew from what is left in running_: a changed agent was removed above, so it now
  // counts as not running and starts with its new entry.
  for (const BootstrapAgent& agent : PlanReconcile(RunningList(), agents).start) {
    if (running_.contains(agent.agent_id)) continue;
    running_.emplace(agent.agent_id, Running::Start(agent, runner_, executor_));
  }
}

}  // namespace tessal::probe
