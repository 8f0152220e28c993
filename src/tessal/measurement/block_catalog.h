// The engine's table of measurement kinds: per kind the factories of its dialing block (the
// probe's side) and of its listening block (the agent's side), the directions it allows and where
// it may run. The probe's connection session looks kinds up here, refuses those without a
// listening side, checks the requested direction and creates every block through the dialer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessal/measurement/block.h"

namespace tessal::measurement {

// Creates one block of a kind for an environment and a block spec.
using BlockFactory = std::shared_ptr<IBlock> (*)(const BlockEnv& env, const BlockSpec& spec);

// The factory of blocks whose constructor takes the environment and the block spec.
template <class Block>
std::shared_ptr<IBlock> MakeBlock(const BlockEnv& env, const BlockSpec& spec) {
  return std::make_shared<Block>(env, spec);
}

// The allowed "direction" values of the kinds that restrict it.
inline constexpr std::string_view kTrainDirections[] = {"rev"};
inline constexpr std::string_view kBulkDirections[] = {"fwd", "rev"};

// One kind of the catalogue. Immutable.
struct BlockPair {
  std::string_view kind;
  BlockFactory dialer = nullptr;
  // None when the kind has no listening side.
  BlockFactory listener = nullptr;
  // The kind can run against a target address with no listening peer.
  bool runs_as_target = false;
  // The kind runs only on demand, in test phases.
  bool on_demand_only = false;
  // The allowed values of the kind's "direction" parameter; none allows any.
  std::optional<std::span<const std::string_view>> directions;

  // True when the kind allows any direction or none is given, else whether `directions` holds
  // it (exact comparison). The probe passes the value as supplied, before defaults.
  bool AllowsDirection(std::optional<std::string_view> direction) const;

  // "BlockPair { Kind = udp_train, Dialer = factory, Listener = factory, RunsAsTarget = False,
  // OnDemandOnly = True, Directions = [rev] }"; an absent member is the empty text.
  std::string ToString() const;

  // Factories and direction lists compare by identity.
  friend bool operator==(const BlockPair& a, const BlockPair& b) noexcept;
};

// A table of kinds and the lists derived from it.
class BlockTable {
 public:
  explicit BlockTable(std::vector<BlockPair> rows);

  std::span<const BlockPair> All() const noexcept { return rows_; }
  // The kinds with a listener or that run against a target, in table order: what an agent runs.
  std::span<const std::string_view> AgentKinds() const noexcept { return agent_kinds_; }
  // The kinds with a listener, in table order: what the probe accepts.
  std::span<const std::string_view> ProbeKinds() const noexcept { return probe_kinds_; }
  // The first row whose kind equals `kind` exactly (case-sensitive), or nullptr.
  const BlockPair* Find(std::string_view kind) const noexcept;

 private:
  std::vector<BlockPair> rows_;
  std::vector<std::string_view> agent_kinds_;
  std::vector<std::string_view> probe_kinds_;
};

// The one table of the kinds this engine builds, made on first use and read without locks
// afterwards.
class BlockCatalog {
 public:
  static const BlockTable& Table();
  static std::span<const BlockPair> All() { return Table().All(); }
  static std::span<const std::string_view> AgentKinds() { return Table().AgentKinds(); }
  static std::span<const std::string_view> ProbeKinds() { return Table().ProbeKinds(); }
  static const BlockPair* Find(std::string_view kind) { return Table().Find(kind); }
};

}  // namespace tessal::measurement
