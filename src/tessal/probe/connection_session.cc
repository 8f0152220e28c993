#include "tessal/probe/connection_session.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "corvan/core/errors.h"

namespace tessal::probe {

namespace {

using measurement::BlockSpec;
using measurement::FlushMode;
using measurement::RunningBlock;

// The pointer refers into the optional, so it is valid only while the task that holds the
// parameters is.
const boost::json::object* SuppliedParams(const std::optional<protocol::ParamMap>& params) {
  return params ? &*params : nullptr;
}

}  // namespace

std::string ConnectionSession::PhaseState::ToString() const {
  return "PhaseState { Test = " + test.ToString() + ", Kind = " + kind +
         ", Running = RunningBlock }";
}

ConnectionSession::ConnectionSession(measurement::BlockEnv block_env,
                                     std::shared_ptr<corvan::link::Outbox> outbox,
                                     std::shared_ptr<const ConnectionEnv> env,
                                     boost::asio::any_io_executor block_executor,
                                     const measurement::BlockTable& kinds,
                                     corvan::core::ITimeSource& stop_time)
    : block_env_(std::move(block_env)),
      outbox_(std::move(outbox)),
      env_(std::move(env)),
      block_executor_(std::move(block_executor)),
      kinds_(kinds),
      stop_time_(stop_time) {}

bool ConnectionSession::IsProbeKind(std::string_view kind) const {
  const auto kinds = kinds_.ProbeKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The row from Find is used without a null check, so the spec's kind has to be in the table. Both
// callers hold lines_mutex_ and have just read closed_ under it; a new caller must do the same.
std::shared_ptr<RunningBlock> ConnectionSession::StartBlock(const BlockSpec& spec) {
  const measurement::BlockPair* pair = kinds_.Find(spec.Kind().id);
  std::shared_ptr<measurement::IBlock> block = pair->dialer(block_env_, spec);
  return RunningBlock::Start(block_executor_, std::move(block), spec.Key(), stop_time_);
}

LineTaskCandidate ConnectionSession::Judge(const std::optional<protocol::LineTask>& task) const {
  LineTaskCandidate candidate;
  if (!task) {
    candidate.probe_kind = true;  // no kind to judge: refused for what it lacks
    return candidate;
  }
  // A task without an id is keyed, and refused, under the empty id.
  candidate.id = task->id.ToString();
  const std::string kind = task->kind.value_or(std::string());
  candidate.probe_kind = IsProbeKind(kind);
  if (!candidate.probe_kind || !IsRecordPort(task->port)) return candidate;
  measurement::FragmentScope scope;
  scope.task = protocol::TaskId(candidate.id);
  candidate.spec = BlockSpec::TryCreate(kind, SuppliedParams(task->params), task->stream_id,
                                        task->port, std::move(scope));
  if (!candidate.spec) return candidate;
  const protocol::ParamValues& params = candidate.spec->Params();
  candidate.load = LoadOf(kind, params);
  if (kind == kTrainKind) {
    // A train line task allocates its rows by rate like a train phase, so it gets the phase's
    // limits.
    const TrainRate rate{params.GetDouble("mbps"), params.GetInt64("size")};
    candidate.within_limits = AllowsUdpTrain(env_->limits, rate.mbps, rate.size);
  }
  return candidate;
}

std::exception_ptr ConnectionSession::ChangeLines(
    std::vector<LineTaskCandidate> chosen, std::vector<std::shared_ptr<RunningBlock>>& stopped) {
  std::vector<LineTaskKey> running;
  running.reserve(lines_.size());
  for (const LineEntry& line : lines_) running.push_back({line.id, line.block->Key()});
  std::vector<LineTaskKey> wanted;
  wanted.reserve(chosen.size());
  for (const LineTaskCandidate& task : chosen) wanted.push_back({task.id, task.spec->Key()});
  const LineTaskPlan plan = PlanLineTasks(running, wanted);

  std::vector<bool> stop(lines_.size(), false);
  for (std::size_t index : plan.stop) stop[index] = true;
  std::vector<LineEntry> kept;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (stop[i]) {
      stopped.push_back(std::move(lines_[i].block));
    } else {
      kept.push_back(std::move(lines_[i]));
    }
  }
  lines_ = std::move(kept);
  // After the stop-all nothing starts any more: no block may outlive its session.
  if (closed_) return nullptr;
  const std::size_t kept_count = lines_.size();
  try {
    for (std::size_t index : plan.start) {
      LineTaskCandidate& task = chosen[index];
      std::shared_ptr<RunningBlock> block = StartBlock(*task.spec);
      lines_.push_back({std::move(task.id), std::move(block), task.load});
    }
  } catch (...) {
    // Half an update must not leave blocks behind that nothing will stop: the ones this update
    // started go with the ones it took out.
    for (std::size_t i = kept_count; i < lines_.size(); ++i) {
      stopped.push_back(std::move(lines_[i].block));
    }
    lines_.resize(kept_count);
    return std::current_exception();
  }
  return nullptr;
}

boost::asio::awaitable<std::vector<corvan::rpc::RejectedItem>> ConnectionSession::ApplyAsync(
    const protocol::LineTaskSet& set) {
  if (!set.tasks) throw corvan::core::InvalidData("line_task_set has no task list");
  std::vector<LineTaskCandidate> candidates;
  candidates.reserve(set.tasks->size());
  for (const std::optional<protocol::LineTask>& task : *set.tasks) {
    candidates.push_back(Judge(task));
  }
  LineTaskSelection selection = SelectLineTasks(candidates, PhaseLoad(), env_->limits);

  std::vector<std::shared_ptr<RunningBlock>> stopped;
  const std::exception_ptr start_failure = ChangeLines(std::move(selection.chosen), stopped);
  co_await StopSendingAsync(stopped);
  if (start_failure) {
    try {
      co_await StopEachAsync(std::move(stopped), true);
    } catch (...) {
    }
    std::rethrow_exception(start_failure);
  }
  co_await StopEachAsync(std::move(stopped), true);
  co_return std::move(selection.rejected);
}

bool ConnectionSession::StartPhase(const protocol::TestPhaseStartParams& params,
                                   std::string* reason) {
  if (!params.params) throw corvan::core::InvalidData("a phase needs params");
  const protocol::ParamMap& supplied = *params.params;
  const std::optional<std::string> direction = ReadDirection(supplied);
  const std::string kind = params.kind.value_or(std::string());

  PhaseFacts facts;
  facts.stream_busy = phases_.contains(params.stream_id);
  facts.probe_kind = IsProbeKind(kind);
  const measurement::BlockPair* pair = kinds_.Find(kind);
  facts.direction_allowed =
      pair != nullptr &&
      pair->AllowsDirection(direction ? std::optional<std::string_view>(*direction) : std::nullopt);
  if (!AdmitPhase(facts, env_->limits)) return false;
  // The rate is read only once the earlier checks passed.
  if (kind == kTrainKind) facts.train = ReadTrainRate(supplied);
  facts.port_in_range = IsRecordPort(params.port);
  if (!AdmitPhase(facts, env_->limits)) return false;

  measurement::FragmentScope scope;
  scope.test = params.test_id;
  scope.phase = params.phase;
  std::optional<BlockSpec> spec =
      BlockSpec::TryCreate(kind, &supplied, params.stream_id, params.port, std::move(scope));
  if (!spec) return false;

  const BlockLoad load = LoadOf(kind, spec->Params());
  if (closed_) return false;
  BlockLoad running = LineLoad();
  running += PhaseLoad();
  if (!PhaseFitsSession(phases_.size(), running, load, env_->limits)) {
    if (reason != nullptr) *reason = std::string(kBudgetExceeded);
    return false;
  }
  std::shared_ptr<RunningBlock> block = StartBlock(*spec);
  phase_loads_.insert_or_assign(params.stream_id, load);
  phases_.emplace(params.stream_id, PhaseState{params.test_id, kind, std::move(block)});
  return true;
}

boost::asio::awaitable<std::int32_t> ConnectionSession::EndPhaseAsync(
    const protocol::TestPhaseEndParams& params, corvan::core::CancelToken token) {
  const auto found = phases_.find(params.stream_id);
  if (found == phases_.end()) co_return 0;
  const std::optional<PhaseState> phase = std::move(found->second);
  phases_.erase(found);
  phase_loads_.erase(params.stream_id);

  // The dialer's last requests get the grace time to be answered before it stops listening.
  phase->running->Block()->StopSending();
  std::exception_ptr grace_failure;
  try {
    co_await block_env_.clock->Time().DelayAsync(
        phase->kind == kTrainKind ? kTrainPhaseGrace : kPhaseGrace, token);
  } catch (...) {
    grace_failure = std::current_exception();
  }
  std::exception_ptr stop_failure;
  try {
    co_await phase->running->StopAsync();
  } catch (...) {
    stop_failure = std::current_exception();
  }
  if (grace_failure) std::rethrow_exception(grace_failure);
  // A block whose stop failed still has its rows: they are shipped before the failure is told.
  const std::int32_t fragments =
      phase->running->Block()->Flush(FlushMode::kFinal, params.sent_count);
  if (stop_failure) std::rethrow_exception(stop_failure);
  co_return fragments;
}

boost::asio::awaitable<void> ConnectionSession::AbortAsync(const protocol::TestId& test) {
  std::vector<std::shared_ptr<RunningBlock>> aborted;
  for (auto it = phases_.begin(); it != phases_.end();) {
    if (it->second.test == test) {
      aborted.push_back(std::move(it->second.running));
      phase_loads_.erase(it->first);
      it = phases_.erase(it);
    } else {
      ++it;
    }
  }
  co_await StopEachAsync(std::move(aborted), false);
}

void ConnectionSession::FlushLineTasks() {
  // A snapshot: a flush that throws leaves the table as it is.
  std::vector<std::shared_ptr<RunningBlock>> snapshot;
  for (const LineEntry& line : lines_) snapshot.push_back(line.block);
  for (const auto& block : snapshot) block->Block()->Flush(FlushMode::kPeriodic, 0);
}

boost::asio::awaitable<void> ConnectionSession::StopAllAsync() {
  std::vector<std::shared_ptr<RunningBlock>> blocks;
  closed_ = true;
  for (LineEntry& line : lines_) blocks.push_back(std::move(line.block));
  lines_.clear();
  for (auto& [stream, phase] : phases_) blocks.push_back(std::move(phase.running));
  phases_.clear();
  phase_loads_.clear();
  co_await StopEachAsync(std::move(blocks), false);
}

boost::asio::awaitable<void> ConnectionSession::StopSendingAsync(
    const std::vector<std::shared_ptr<RunningBlock>>& blocks) {
  bool awaiting = false;
  for (const auto& block : blocks) awaiting = block->Block()->StopSending() || awaiting;
  if (awaiting) co_await block_env_.clock->Time().DelayAsync(kPhaseGrace, {});
}

boost::asio::awaitable<void> ConnectionSession::StopEachAsync(
    std::vector<std::shared_ptr<RunningBlock>> blocks, bool flush_after) {
  std::exception_ptr first;
  for (const auto& block : blocks) {
    // Blocks are stopped one after another, so their stop times add up. The flush is tried even
    // when the stop failed, and of several failures only the first is kept.
    try {
      co_await block->StopAsync();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    if (!flush_after) continue;
    try {
      block->Block()->Flush(FlushMode::kPeriodic, 0);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

std::size_t ConnectionSession::LineTaskCount() const { return lines_.size(); }

std::size_t ConnectionSession::PhaseCount() const { return phases_.size(); }

std::vector<std::string> ConnectionSession::LineTaskKeys() const {
  std::vector<std::string> keys;
  for (const LineEntry& line : lines_) keys.push_back(line.id + "=" + line.block->Key());
  return keys;
}

BlockLoad ConnectionSession::Load() const {
  BlockLoad load = LineLoad();
  load += PhaseLoad();
  return load;
}

BlockLoad ConnectionSession::LineLoad() const {
  BlockLoad load;
  for (const LineEntry& line : lines_) load += line.load;
  return load;
}

BlockLoad ConnectionSession::PhaseLoad() const {
  BlockLoad load;
  for (const auto& [stream, phase] : phase_loads_) load += phase;
  return load;
}

}  // namespace tessal::probe
