// The decisions of an agent session as plain functions over values: which line tasks of a new set
// are taken or refused, which running blocks a set stops, keeps and starts, whether a test phase
// is admitted under the probe's limits, which outbox ids an acknowledgement names, and what the
// connection does after a pass. The connection session and the agent connection only carry them
// out, so every rule here is tested without sockets or clocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/link/outbox.h"
#include "corvan/rpc/rpc_records.h"
#include "tessal/measurement/block.h"
#include "tessal/probe/config_files.h"
#include "tessal/protocol/ids.h"
#include "tessal/protocol/messages.h"
#include "tessal/protocol/params.h"

namespace tessal::probe {

// At most this many line tasks run at once in one session.
inline constexpr std::size_t kMaxLineTasks = 16;
// At most this many test phases run at once in one session.
inline constexpr std::size_t kMaxPhases = 16;
// At most this many data-plane TCP links are held by one session's blocks (line tasks and phases
// together), well below the usual limit of 1024 descriptors a process.
inline constexpr std::int64_t kMaxDataLinks = 256;

// The reasons a line task is refused, as the agent reads them.
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kInvalidParams = "invalid_params";
inline constexpr std::string_view kBudgetExceeded = "budget_exceeded";

// The one kind whose rate the probe checks against its limits.
inline constexpr std::string_view kTrainKind = "udp_train";

// A record's port names an agent port when it is 0 (take the kind's "port" parameter) up to 65535.
constexpr bool IsRecordPort(std::int32_t port) noexcept { return port >= 0 && port <= 65535; }

// What a train asks for.
struct TrainRate {
  double mbps = 0;
  std::int64_t size = 0;
};

// What a running block takes of its session's shared budgets: the packets a second a UDP train
// asks its agent to send, and the data-plane TCP links it holds at once.
struct BlockLoad {
  std::int64_t pps = 0;
  std::int64_t links = 0;

  BlockLoad& operator+=(const BlockLoad& other) noexcept {
    pps += other.pps;
    links += other.links;
    return *this;
  }
  friend bool operator==(const BlockLoad&, const BlockLoad&) = default;
};

// The load of a block of `kind` with these resolved parameters: a train's packet rate; one link
// for "tcp_echo", "hold" and "connect" (its attempts follow one another), "streams" for
// "tcp_bulk"; nothing for the others.
BlockLoad LoadOf(std::string_view kind, const protocol::ParamValues& params);

// Whether `wanted` fits beside `running` under the probe's limits: the packet rates of every
// running train and this one add up to at most max_total_pps, the links to at most kMaxDataLinks.
bool FitsBudget(const BlockLoad& running, const BlockLoad& wanted,
                const ProbeLimits& limits) noexcept;

// A train phase's rate from its supplied params: "mbps" must be a JSON number and "size" a JSON
// integer that fits 64 bits; otherwise corvan::core::InvalidData.
TrainRate ReadTrainRate(const protocol::ParamMap& params);

// The direction a request asks for: none when "direction" is absent or JSON null; a value other
// than a string throws corvan::core::InvalidData.
std::optional<std::string> ReadDirection(const protocol::ParamMap& params);

// ---- line task sets ----

// One task of a set as the session judged it.
struct LineTaskCandidate {
  std::string id;                              // the task's id ("" when it has none)
  bool probe_kind = false;                     // the kind is one the probe runs
  std::optional<measurement::BlockSpec> spec;  // the block, when the task resolved to one
  bool within_limits = true;                   // false for a train over the probe's limits
  BlockLoad load{};                            // what its block takes of the session's budgets
};

// The tasks a set keeps (in the order their ids first appeared, a later task of the same id
// replacing the earlier one; each with its spec) and the refusals in task order.
struct LineTaskSelection {
  std::vector<LineTaskCandidate> chosen;
  std::vector<corvan::rpc::RejectedItem> rejected;
};

// Unsupported kinds first, then tasks that do not resolve, then trains over the limits, then
// everything once kMaxLineTasks are chosen (a repeat of a chosen id included), then a task whose
// load does not fit beside `beside` (the running phases) and the tasks chosen before it (a repeat
// of an id gives back the load of the task it replaces).
LineTaskSelection SelectLineTasks(std::span<const LineTaskCandidate> candidates,
                                  const BlockLoad& beside = {}, const ProbeLimits& limits = {});

// A line task by its id and the identity of its block.
struct LineTaskKey {
  std::string id;
  std::string key;
};

// How a set changes the running tasks: the running ones to stop (those whose id is gone or whose
// key changed), and the wanted ones to start (indices into `wanted`, in its order). Everything
// else keeps running untouched.
struct LineTaskPlan {
  std::vector<std::size_t> stop;
  std::vector<std::size_t> start;
};
LineTaskPlan PlanLineTasks(std::span<const LineTaskKey> running,
                           std::span<const LineTaskKey> wanted);

// ---- test phases ----

// What the session knows about a phase request before it creates the block.
struct PhaseFacts {
  bool stream_busy = false;        // a phase already runs on the stream id
  bool probe_kind = false;         // the kind is one the probe runs
  bool direction_allowed = false;  // the kind allows the requested direction
  bool port_in_range = true;       // the record's port is within 0..65535
  // Only for a train: its rate.
  std::optional<TrainRate> train;
};

// A phase that passed AdmitPhase also needs room in its session: fewer than kMaxPhases phases
// running, and its load fitting beside what runs (FitsBudget). Refused phases are answered with
// kBudgetExceeded.
bool PhaseFitsSession(std::size_t running_phases, const BlockLoad& running, const BlockLoad& wanted,
                      const ProbeLimits& limits) noexcept;

// Whether a phase may start, checks in the order the agent relies on. The limits apply to a
// train only.
bool AdmitPhase(const PhaseFacts& facts, const ProbeLimits& limits) noexcept;

// ---- acknowledgements ----

// The outbox ids an acknowledgement names: its ids, then its duplicates, in order. A missing or
// null list is empty; a text that is not a UUID in the hyphenated or 32-digit form (either of
// them in braces or parentheses) is skipped, the others still count.
std::vector<corvan::link::OutboxId> AckedIds(const corvan::rpc::OutboxAckParams& params);

// ---- the connection's passes ----

// What a connection does after a pass failed.
enum class AfterFailure {
  Stop,         // its own cancellation: the connection ends quietly
  LogAndRetry,  // every other failure: "agent connection failed", then the backoff wait
};
AfterFailure DecideAfterFailure(const std::exception_ptr& failure, bool stop_requested) noexcept;

}  // namespace tessal::probe
