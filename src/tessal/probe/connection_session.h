// What the agent's requests act on during one agent session: the line tasks the agent pushes as a
// whole set, and the test phases it starts and ends one by one. Each becomes a block
// spec (`BlockSpec`), is checked against the kinds the probe serves and its local limits, and runs
// as the kind's dialer block; blocks are stopped and flushed when they are removed, replaced or
// ended. One per session, created by the agent session and handed to every route handler.
//
// Every call comes from the agent session's strand (the route handlers on the RPC dispatch task,
// the periodic flush on the maintenance task, the stop-all from the teardown), so the tables take
// no lock: a call can only meet another at a co_await, and every table change is done before the
// next co_await. The blocks themselves run on the block executor; they never reach the tables.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvan/core/cancellation.h"
#include "corvan/core/time_source.h"
#include "corvan/link/outbox.h"
#include "corvan/rpc/rpc_records.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/block_catalog.h"
#include "tessal/probe/connection_env.h"
#include "tessal/probe/session_rules.h"
#include "tessal/protocol/ids.h"
#include "tessal/protocol/messages.h"

namespace tessal::probe {

class ConnectionSession {
 public:
  static constexpr std::size_t kMaxLineTasks = tessal::probe::kMaxLineTasks;
  static constexpr std::size_t kMaxPhases = tessal::probe::kMaxPhases;
  // How long a phase end waits before it stops the phase's block, so late replies still count.
  static constexpr std::chrono::milliseconds kPhaseGrace{300};
  static constexpr std::chrono::milliseconds kTrainPhaseGrace{200};

  // One running test phase.
  struct PhaseState {
    protocol::TestId test;
    std::string kind;
    std::shared_ptr<measurement::RunningBlock> running;

    // "PhaseState { Test = t1, Kind = udp_echo, Running = RunningBlock }"
    std::string ToString() const;
    friend bool operator==(const PhaseState&, const PhaseState&) = default;
  };

  // Blocks run on `block_executor` and are created over `block_env` from the rows of `kinds`
  // (the engine's catalogue in the probe); `stop_time` bounds their stops (the system clock in
  // the probe).
  ConnectionSession(
      measurement::BlockEnv block_env, std::shared_ptr<corvan::link::Outbox> outbox,
      std::shared_ptr<const ConnectionEnv> env, boost::asio::any_io_executor block_executor,
      const measurement::BlockTable& kinds = measurement::BlockCatalog::Table(),
      corvan::core::ITimeSource& stop_time = corvan::core::SystemTimeSource::Instance());
  ConnectionSession(const ConnectionSession&) = delete;
  ConnectionSession& operator=(const ConnectionSession&) = delete;

  corvan::link::Outbox& Outbox() const noexcept { return *outbox_; }
  const ConnectionEnv& Env() const noexcept { return *env_; }

  // Makes the running line tasks those of `set`: tasks whose id is gone or whose block identity
  // changed are stopped and flushed once more (periodic, so rows held back stay unshipped), new
  // ones are started (a replacement before its predecessor stops). A stopping block's requests
  // end first and its last replies get the phase grace. Returns the refused tasks in
  // task order. A set whose "tasks" is null fails with InvalidData before anything changes. A
  // failure of a block's stop or flush is rethrown once every block has been stopped. Trains and
  // TCP links share the session's budgets with the running phases (BlockLoad). When a block
  // cannot be created or started, every block the update took out of the table or started is
  // stopped (and flushed like a removed task) before the failure is rethrown; the tasks it kept
  // run on.
  boost::asio::awaitable<std::vector<corvan::rpc::RejectedItem>> ApplyAsync(
      const protocol::LineTaskSet& set);

  // Starts a phase when it passes every check; false otherwise. Null "params", a "direction" that
  // is not a string, or for a train a "mbps" or "size" that is missing or not a number of its
  // kind fail with InvalidData, and nothing starts. A phase that would be the session's 17th, or
  // whose train rate or TCP links do not fit beside the running line tasks and phases, is refused
  // with `reason` (when given) set to "budget_exceeded".
  bool StartPhase(const protocol::TestPhaseStartParams& params, std::string* reason = nullptr);

  // Ends the phase on the request's stream id (0 at once when there is none): ends the block's
  // requests, waits the grace time while it still receives, stops the block and flushes it for the
  // last time; the fragments shipped. A cancelled grace wait still stops the block, ships nothing
  // and ends with the cancellation. A failed stop is rethrown after the final flush.
  boost::asio::awaitable<std::int32_t> EndPhaseAsync(const protocol::TestPhaseEndParams& params,
                                                     corvan::core::CancelToken token);

  // Stops every phase of the test without shipping its rows.
  boost::asio::awaitable<void> AbortAsync(const protocol::TestId& test);

  // A periodic flush of every line task; a flush failure ends the loop and is thrown.
  void FlushLineTasks();

  // Stops every block, line tasks first, shipping nothing; afterwards the session starts nothing
  // more. The first failure of a stop is rethrown once all have been stopped.
  boost::asio::awaitable<void> StopAllAsync();

  // Observers, for the tests (on the session's strand, like every other call).
  std::size_t LineTaskCount() const;
  std::size_t PhaseCount() const;
  // What the running line tasks and phases take of the session's budgets.
  BlockLoad Load() const;
  std::vector<std::string> LineTaskKeys() const;

 private:
  struct LineEntry {
    std::string id;
    std::shared_ptr<measurement::RunningBlock> block;
    BlockLoad load;
  };

  bool IsProbeKind(std::string_view kind) const;
  // How the session judges one task of a set, before the set's budgets.
  LineTaskCandidate Judge(const std::optional<protocol::LineTask>& task) const;
  std::shared_ptr<measurement::RunningBlock> StartBlock(const measurement::BlockSpec& spec);
  // Makes the table hold the chosen tasks: the blocks it takes out go to `stopped`, new ones
  // start (unless the session is closed). A failure to start stops nothing yet: the blocks this
  // change started join `stopped`, the table keeps the tasks it kept, and the failure is returned.
  std::exception_ptr ChangeLines(std::vector<LineTaskCandidate> chosen,
                                 std::vector<std::shared_ptr<measurement::RunningBlock>>& stopped);
  // Ends the requests of every block and, when any may still get replies, waits the phase
  // grace once, so a removed or replaced line task's last requests are answered before it stops.
  boost::asio::awaitable<void> StopSendingAsync(
      const std::vector<std::shared_ptr<measurement::RunningBlock>>& blocks);
  // Stops every block in order; the first failure is rethrown after the last stop.
  static boost::asio::awaitable<void> StopEachAsync(
      std::vector<std::shared_ptr<measurement::RunningBlock>> blocks, bool flush_after);
  BlockLoad LineLoad() const;
  BlockLoad PhaseLoad() const;

  const measurement::BlockEnv block_env_;
  const std::shared_ptr<corvan::link::Outbox> outbox_;
  const std::shared_ptr<const ConnectionEnv> env_;
  const boost::asio::any_io_executor block_executor_;
  const measurement::BlockTable& kinds_;
  corvan::core::ITimeSource& stop_time_;

  std::vector<LineEntry> lines_;
  // Set by the stop-all: a request still in flight then starts nothing more.
  bool closed_ = false;
  std::unordered_map<std::uint32_t, PhaseState> phases_;
  std::unordered_map<std::uint32_t, BlockLoad> phase_loads_;
};

}  // namespace tessal::probe
