/*
 * Builds the fixed table that maps each measurement kind to the factories of its two sides and to
 * its limits. BlockTable derives the agent's and the probe's lists of kinds from the rows once, at
 * construction, and lookups then scan the rows. BlockCatalog holds the single instance, so the
 * pointers, spans and names it hands out stay valid until static destruction.
 */
#include "tessal/measurement/block_catalog.h"

#include <algorithm>
#include <utility>

#include "tessal/measurement/agent_side/icmp_echo_solo.h"
#include "tessal/measurement/agent_side/idle_listener.h"
#include "tessal/measurement/agent_side/tcp_bulk_listener.h"
#include "tessal/measurement/agent_side/tcp_echo_listener.h"
#include "tessal/measurement/agent_side/train_listener.h"
#include "tessal/measurement/agent_side/udp_echo_listener.h"
#include "tessal/measurement/connect.h"
#include "tessal/measurement/hold.h"
#include "tessal/measurement/tcp_bulk.h"
#include "tessal/measurement/tcp_echo.h"
#include "tessal/measurement/train_dialer.h"
#include "tessal/measurement/udp_echo.h"

namespace tessal::measurement {

namespace {

// The echo listener of "tcp_echo" keeps the agent's rows; that of "hold" only echoes.
std::shared_ptr<IBlock> MakeRecordingEchoListener(const BlockEnv& env, const BlockSpec& spec) {
  // MakeBlock passes only the environment and the spec, and BlockFactory is a plain function
  // pointer that cannot capture, so the third argument needs a named function for each value.
  return std::make_shared<TcpEchoListener>(env, spec, true);
}

std::shared_ptr<IBlock> MakeSilentEchoListener(const BlockEnv& env, const BlockSpec& spec) {
  return std::make_shared<TcpEchoListener>(env, spec, false);
}

// Every kind in catalogue order: kind, dialer, listener, runs as target, on demand only,
// directions.
std::vector<BlockPair> BuiltRows() {
  // A null listener keeps a kind out of the probe's list; runs_as_target still puts it in the
  // agent's. So icmp_echo is an agent kind only, while connect, with its idle listener, is in
  // both: seven agent kinds, six probe kinds.
  return {
      {"udp_echo", &MakeBlock<UdpEchoDialer>, &MakeBlock<UdpEchoListener>, false, false,
       std::nullopt},
      {"tcp_echo", &MakeBlock<TcpEchoDialer>, &MakeRecordingEchoListener, false, false,
       std::nullopt},
      {"udp_train", &MakeBlock<TrainDialer>, &MakeBlock<TrainListener>, false, true,
       kTrainDirections},
      {"tcp_bulk", &MakeBlock<TcpBulkDialer>, &MakeBlock<TcpBulkListener>, false, true,
       kBulkDirections},
      {"connect", &MakeBlock<ConnectDialer>, &MakeBlock<IdleListener>, true, false, std::nullopt},
      {"hold", &MakeBlock<HoldDialer>, &MakeSilentEchoListener, false, false, std::nullopt},
      {"icmp_echo", &MakeBlock<IcmpEchoSolo>, nullptr, true, false, std::nullopt},
  };
}

}  // namespace

bool BlockPair::AllowsDirection(std::optional<std::string_view> direction) const {
  // A restricted kind also accepts a request that names no direction: udp_train passes with none
  // or "rev" and fails with "fwd".
  if (!directions || !direction) return true;
  return std::find(directions->begin(), directions->end(), *direction) != directions->end();
}

std::string BlockPair::ToString() const {
  std::string text = "BlockPair { Kind = ";
  text += kind;
  text += ", Dialer = ";
  if (dialer != nullptr) text += "factory";
  text += ", Listener = ";
  if (listener != nullptr) text += "factory";
  text += ", RunsAsTarget = ";
  text += runs_as_target ? "True" : "False";
  text += ", OnDemandOnly = ";
  text += on_demand_only ? "True" : "False";
  text += ", Directions = ";
  if (directions) {
    text += '[';
    bool first = true;
    for (const std::string_view direction : *directions) {
      if (!first) text += ", ";
      first = false;
      text += direction;
    }
    text += ']';
  }
  text += " }";
  return text;
}

bool operator==(const BlockPair& a, const BlockPair& b) noexcept {
  // Once both sides agree on having a list, testing a alone is enough before reading either. Two
  // separate arrays with the same words count as different.
  const bool same_directions = a.directions.has_value() == b.directions.has_value() &&
                               (!a.directions || (a.directions->data() == b.directions->data() &&
                                                  a.directions->size() == b.directions->size()));
  return a.kind == b.kind && a.dialer == b.dialer && a.listener == b.listener &&
         a.runs_as_target == b.runs_as_target && a.on_demand_only == b.on_demand_only &&
         same_directions;
}

// Reads the member, since the parameter has been moved from. The lists hold views, not copies, so
// the text behind each row's kind must outlive the table.
BlockTable::BlockTable(std::vector<BlockPair> rows) : rows_(std::move(rows)) {
  for (const BlockPair& row : rows_) {
    if (row.listener != nullptr || row.runs_as_target) agent_kinds_.push_back(row.kind);
    if (row.listener != nullptr) probe_kinds_.push_back(row.kind);
  }
}

// The returned pointer leads into the table's own rows and is valid only as long as the table.
const BlockPair* BlockTable::Find(std::string_view kind) const noexcept {
  for (const BlockPair& row : rows_) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

const BlockTable& BlockCatalog::Table() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers still
  // build one table.
  static const BlockTable table(BuiltRows());
  return table;
}

}  // namespace tessal::measurement
