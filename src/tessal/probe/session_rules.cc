/*
 * Decides from plain values what a session admits, starts, stops and takes as acknowledged. LoadOf
 * turns a block's parameters into a packet rate and a link count, and both SelectLineTasks and
 * PhaseFitsSession test such loads through FitsBudget. PlanLineTasks compares two task lists by id
 * and key and answers with indexes, while AdmitPhase judges the facts of a single phase. The
 * functions keep no state between calls, so the caller passes in what already runs.
 */
#include "tessal/probe/session_rules.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "corvan/core/errors.h"
#include "tessal/protocol/chunk_id.h"

namespace tessal::probe {

TrainRate ReadTrainRate(const protocol::ParamMap& params) {
  const boost::json::value* mbps = params.if_contains("mbps");
  const boost::json::value* size = params.if_contains("size");
  if (mbps == nullptr || !mbps->is_number()) {
    throw corvan::core::InvalidData("a train phase needs a numeric mbps");
  }
  if (size == nullptr || !(size->is_int64() || size->is_uint64())) {
    throw corvan::core::InvalidData("a train phase needs an integer size");
  }
  // Refused here so that the cast below cannot change the value: 9223372036854775807 passes, and
  // one more does not.
  if (size->is_uint64() &&
      size->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw corvan::core::InvalidData("a train phase needs an integer size");
  }
  TrainRate rate;
  rate.mbps = mbps->to_number<double>();
  rate.size = size->is_int64() ? size->get_int64() : static_cast<std::int64_t>(size->get_uint64());
  return rate;
}

// A null direction counts as absent. Any string is returned as it stands, without a check of its
// meaning.
std::optional<std::string> ReadDirection(const protocol::ParamMap& params) {
  const boost::json::value* direction = params.if_contains("direction");
  if (direction == nullptr || direction->is_null()) return std::nullopt;
  if (!direction->is_string()) throw corvan::core::InvalidData("direction must be a string");
  return std::string(direction->get_string());
}

// The lower bounds keep a block from reducing the sum it is added to: a negative packet rate
// counts as 0, and a tcp_bulk with 0 streams still counts as one link.
BlockLoad LoadOf(std::string_view kind, const protocol::ParamValues& params) {
  BlockLoad load;
  if (kind == kTrainKind) {
    load.pps = std::max<std::int64_t>(
        0, UdpTrainPacketRate(params.GetDouble("mbps"), params.GetInt64("size")));
  } else if (kind == "tcp_bulk") {
    load.links = std::max<std::int64_t>(1, params.GetInt64("streams"));
  } else if (kind == "tcp_echo" || kind == "hold" || kind == "connect") {
    load.links = 1;
  }
  return load;
}

// A limit is tested only if the wanted block uses that resource, so a block without packets and
// links fits beside a full load. With max_total_pps at 1000 and 800 running, 200 more fit and 201
// do not.
bool FitsBudget(const BlockLoad& running, const BlockLoad& wanted,
                const ProbeLimits& limits) noexcept {
  // Both sums are small (16 + 16 blocks of at most max_total_pps or 16 links): no overflow.
  if (wanted.pps > 0 && running.pps + wanted.pps > limits.max_total_pps) return false;
  return wanted.links == 0 || running.links + wanted.links <= kMaxDataLinks;
}

bool PhaseFitsSession(std::size_t running_phases, const BlockLoad& running, const BlockLoad& wanted,
                      const ProbeLimits& limits) noexcept {
  return running_phases < kMaxPhases && FitsBudget(running, wanted, limits);
}

// Candidates are taken in order, so earlier ones claim the budget first. A rejected one adds no
// load, and a smaller one after it may still fit.
LineTaskSelection SelectLineTasks(std::span<const LineTaskCandidate> candidates,
                                  const BlockLoad& beside, const ProbeLimits& limits) {
  LineTaskSelection selection;
  std::unordered_map<std::string, std::size_t> place;  // id -> position in `chosen`
  BlockLoad load = beside;                             // of the phases and the tasks chosen
  for (const LineTaskCandidate& task : candidates) {
    std::optional<std::string_view> reason;
    if (!task.probe_kind) {
      reason = kUnsupported;
    } else if (!task.spec) {
      reason = kInvalidParams;
    } else if (!task.within_limits || selection.chosen.size() >= kMaxLineTasks) {
      reason = kBudgetExceeded;
    } else {
      // A repeated id replaces the earlier task, whose load then no longer counts.
      BlockLoad others = load;
      if (const auto earlier = place.find(task.id); earlier != place.end()) {
        const BlockLoad& replaced = selection.chosen[earlier->second].load;
        others.pps -= replaced.pps;
        others.links -= replaced.links;
      }
      if (!FitsBudget(others, task.load, limits)) {
        reason = kBudgetExceeded;
      } else {
        // The total changes only once the task has passed: with 500 pps in all, 300 of them from
        // the earlier task of this id, a replacement with 400 is tested against 200 and makes the
        // total 600.
        load = others;
        load += task.load;
      }
    }
    if (reason) {
      corvan::rpc::RejectedItem item;
      item.id = task.id;
      item.reason = std::string(*reason);
      selection.rejected.push_back(std::move(item));
      continue;
    }
    const auto [found, fresh] = place.try_emplace(task.id, selection.chosen.size());
    if (fresh) {
      selection.chosen.push_back(task);
    } else {
      // The replacement takes over the earlier position, which keeps the indexes in `place` valid.
      selection.chosen[found->second] = task;
    }
  }
  return selection;
}

// Indexes in stop refer to `running` and those in start to `wanted`. A task whose key changed
// appears in both, so it is stopped and started again; one with the same id and key appears in
// neither.
LineTaskPlan PlanLineTasks(std::span<const LineTaskKey> running,
                           std::span<const LineTaskKey> wanted) {
  std::unordered_map<std::string_view, std::string_view> wanted_keys;
  for (const LineTaskKey& task : wanted) wanted_keys.insert_or_assign(task.id, task.key);
  LineTaskPlan plan;
  std::unordered_set<std::string_view> kept;
  for (std::size_t i = 0; i < running.size(); ++i) {
    const auto found = wanted_keys.find(running[i].id);
    if (found != wanted_keys.end() && found->second == running[i].key) {
      kept.insert(running[i].id);
    } else {
      plan.stop.push_back(i);
    }
  }
  std::unordered_set<std::string_view> started;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (kept.contains(wanted[i].id) || !started.insert(wanted[i].id).second) continue;
    plan.start.push_back(i);
  }
  return plan;
}

bool AdmitPhase(const PhaseFacts& facts, const ProbeLimits& limits) noexcept {
  if (facts.stream_busy || !facts.probe_kind || !facts.direction_allowed) return false;
  // The rate limits apply only to a phase that carries a train.
  if (facts.train && !AllowsUdpTrain(limits, facts.train->mbps, facts.train->size)) return false;
  return facts.port_in_range;
}

// Chunks reported as duplicates count as acknowledged like the others. Null entries and texts that
// do not parse are skipped, so one bad id does not cost the rest; an id named in both lists is
// returned twice.
std::vector<corvan::link::OutboxId> AckedIds(const corvan::rpc::OutboxAckParams& params) {
  std::vector<corvan::link::OutboxId> ids;
  const auto take = [&ids](const std::optional<corvan::rpc::TextList>& list) {
    if (!list) return;
    for (const std::optional<std::string>& text : *list) {
      if (!text) continue;
      // The struct-like UUID form is not one an agent writes.
      const std::size_t length = text->size();
      if (length != 32 && length != 34 && length != 36 && length != 38) continue;
      if (const auto id = protocol::ChunkId::TryParse(*text)) ids.push_back(id->Value());
    }
  };
  take(params.ids);
  take(params.duplicates);
  return ids;
}

// `failure` must hold an exception, since rethrowing a null pointer is undefined. Its type matters
// only once a stop is requested: OperationCanceled without one is logged and retried like other
// failures.
AfterFailure DecideAfterFailure(const std::exception_ptr& failure, bool stop_requested) noexcept {
  if (!stop_requested) return AfterFailure::LogAndRetry;
  try {
    std::rethrow_exception(failure);
  } catch (const corvan::core::OperationCanceled&) {
    return AfterFailure::Stop;
  } catch (...) {
  }
  // A failure that races the stop is still reported; the wait after it ends the connection.
  return AfterFailure::LogAndRetry;
}

}  // namespace tessal::probe
