/*
 * Tests the table that maps a kind to its block factories at two levels. BlockTable and BlockPair
 * are tested on hand-made rows whose factories build stub blocks, which pins the lookup, list,
 * direction, text and equality rules. BlockCatalog is then tested on its real rows, against the
 * expected order and flags in CatalogueOrder. Blocks are created but never run, and no test
 * depends on another having run first.
 */
#include "tessal/measurement/block_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/manual_time_source.h"
#include "support/measurement/block_test_env.h"
#include "support/measurement/recording_fragment_sink.h"
#include "tessal/protocol/kinds.h"

namespace tessal::measurement {
namespace {

using ::testing::ElementsAre;

class StubBlock final : public BlockBase {
 public:
  StubBlock(BlockEnv env, BlockSpec spec) : BlockBase(std::move(env), std::move(spec)) {}
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken token) override {
    co_await WaitUntilCancelledAsync(token);
  }
};

// A second type is needed so that `kListen` is a different function from `kDial`. With one type, a
// test could not tell a dialer from a listener or one row from another.
class OtherStubBlock final : public BlockBase {
 public:
  OtherStubBlock(BlockEnv env, BlockSpec spec) : BlockBase(std::move(env), std::move(spec)) {}
  boost::asio::awaitable<void> RunAsync(corvan::core::CancelToken) override { co_return; }
};

constexpr BlockFactory kDial = &MakeBlock<StubBlock>;
constexpr BlockFactory kListen = &MakeBlock<OtherStubBlock>;

// The whole catalogue as the kinds define it, with stand-in blocks.
BlockTable SevenKinds() {
  // Each row gives the kind, dialer, listener, whether it runs as a target, whether it is on
  // demand only, and its directions. A null listener means there is none; `std::nullopt` means the
  // directions are not restricted.
  return BlockTable({
      {"udp_echo", kDial, kListen, false, false, std::nullopt},
      {"tcp_echo", kDial, kListen, false, false, std::nullopt},
      {"udp_train", kDial, kListen, false, true, kTrainDirections},
      {"tcp_bulk", kDial, kListen, false, true, kBulkDirections},
      {"connect", kDial, kListen, true, false, std::nullopt},
      {"hold", kDial, kListen, false, false, std::nullopt},
      {"icmp_echo", kDial, nullptr, true, false, std::nullopt},
  });
}

// Copies the views into strings that own their text, so lists of kinds or directions compare by
// content and print readably on failure.
std::vector<std::string> Strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

// A listener puts a kind in the probe list; a listener or the target flag puts it in the agent
// list. So "connect", which has both, appears once, and "icmp_echo", which has only the flag, is
// an agent kind alone. Both lists keep the table's order.
TEST(BlockTableTest, ProbeKindsAreTheKindsWithAListenerAndAgentKindsAddTargets) {
  const BlockTable table = SevenKinds();
  EXPECT_THAT(Strings(table.ProbeKinds()),
              ElementsAre("udp_echo", "tcp_echo", "udp_train", "tcp_bulk", "connect", "hold"));
  EXPECT_THAT(Strings(table.AgentKinds()), ElementsAre("udp_echo", "tcp_echo", "udp_train",
                                                       "tcp_bulk", "connect", "hold", "icmp_echo"));
  // A kind with neither a listener nor a target is in neither list.
  const BlockTable lone({{"x", kDial, nullptr, false, false, std::nullopt}});
  EXPECT_TRUE(lone.ProbeKinds().empty());
  EXPECT_TRUE(lone.AgentKinds().empty());
}

TEST(BlockTableTest, DirectionsAreCheckedOnlyWhereAKindRestrictsThem) {
  const BlockTable table = SevenKinds();
  struct Case {
    const char* kind;
    std::optional<std::string_view> direction;
    bool allowed;
  };
  // Covers three rules: no direction is accepted everywhere, a restricted kind takes only its
  // listed texts in their exact case, and an unrestricted kind takes any text, even "anything".
  const Case cases[] = {
      {"udp_train", "rev", true},       {"udp_train", std::nullopt, true},
      {"udp_train", "fwd", false},      {"udp_train", "bidir", false},
      {"udp_train", "REV", false},      {"tcp_bulk", "fwd", true},
      {"tcp_bulk", "rev", true},        {"tcp_bulk", "bidir", false},
      {"tcp_bulk", std::nullopt, true}, {"udp_echo", "bidir", true},
      {"udp_echo", "anything", true},   {"icmp_echo", "fwd", true},
      {"hold", std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.Find(c.kind)->AllowsDirection(c.direction), c.allowed)
        << c.kind << " " << c.direction.value_or("(none)");
  }
}

// A different case, a trailing space or an empty text is a miss, and a miss is a null pointer
// rather than an error.
TEST(BlockTableTest, FindMatchesTheKindExactly) {
  const BlockTable table = SevenKinds();
  ASSERT_NE(table.Find("tcp_bulk"), nullptr);
  EXPECT_EQ(table.Find("tcp_bulk")->kind, "tcp_bulk");
  EXPECT_EQ(table.Find("TCP_BULK"), nullptr);
  EXPECT_EQ(table.Find("Udp_Echo"), nullptr);
  EXPECT_EQ(table.Find("udp_echo "), nullptr);
  EXPECT_EQ(table.Find(""), nullptr);
  EXPECT_EQ(table.Find("ping"), nullptr);
  // The first row of a kind wins.
  const BlockTable twice({{"a", kDial, nullptr, false, false, std::nullopt},
                          {"a", kListen, nullptr, true, false, std::nullopt}});
  // The two rows have different dialers, so the pointer shows which one was found.
  EXPECT_EQ(twice.Find("a")->dialer, kDial);
}

TEST(BlockPairTest, TextFormAndEquality) {
  const BlockTable table = SevenKinds();
  // Factories print as a fixed word rather than an address, which keeps the text the same from run
  // to run. A null listener or missing list prints as nothing, which is why two spaces stand
  // before the closing brace in the "icmp_echo" text.
  EXPECT_EQ(table.Find("udp_train")->ToString(),
            "BlockPair { Kind = udp_train, Dialer = factory, Listener = factory, RunsAsTarget = "
            "False, OnDemandOnly = True, Directions = [rev] }");
  EXPECT_EQ(table.Find("icmp_echo")->ToString(),
            "BlockPair { Kind = icmp_echo, Dialer = factory, Listener = , RunsAsTarget = True, "
            "OnDemandOnly = False, Directions =  }");
  EXPECT_EQ(table.Find("tcp_bulk")->ToString(),
            "BlockPair { Kind = tcp_bulk, Dialer = factory, Listener = factory, RunsAsTarget = "
            "False, OnDemandOnly = True, Directions = [fwd, rev] }");

  // Each unequal pair below differs from `a` in one field, so a comparison that skipped that field
  // would fail on its own line.
  const BlockPair a{"k", kDial, kListen, false, false, kTrainDirections};
  EXPECT_EQ(a, (BlockPair{"k", kDial, kListen, false, false, kTrainDirections}));
  EXPECT_NE(a, (BlockPair{"k", kListen, kListen, false, false, kTrainDirections}));
  EXPECT_NE(a, (BlockPair{"k", kDial, nullptr, false, false, kTrainDirections}));
  EXPECT_NE(a, (BlockPair{"k", kDial, kListen, true, false, kTrainDirections}));
  EXPECT_NE(a, (BlockPair{"k", kDial, kListen, false, true, kTrainDirections}));
  EXPECT_NE(a, (BlockPair{"k", kDial, kListen, false, false, std::nullopt}));
  // An equal list that is another object is another list.
  static constexpr std::string_view kOtherRev[] = {"rev"};
  // Both lists read [rev] and differ only in where they are stored, so rows are equal only when
  // they share the same array.
  EXPECT_NE(a, (BlockPair{"k", kDial, kListen, false, false, kOtherRev}));
}

TEST(BlockPairTest, FactoriesPassTheEnvironmentAndSpecUnchanged) {
  corvan::testing::ManualTimeSource time;
  BlockEnv env;
  env.clock = std::make_shared<MonoClock>(time);
  env.sink = std::make_shared<testing::RecordingFragmentSink>();
  env.peer_address = boost::asio::ip::make_address("127.0.0.1");
  const auto spec = BlockSpec::TryCreate("udp_echo", nullptr, 3, 7443, {});
  ASSERT_TRUE(spec.has_value());
  const std::shared_ptr<IBlock> block = kDial(env, *spec);
  // The cast is to the exact stub type, so it also proves that `kDial` made a StubBlock and not
  // the other stub.
  const auto* base = dynamic_cast<const StubBlock*>(block.get());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->Env().clock, env.clock);
  EXPECT_EQ(base->Env().sink, env.sink);
  // This test never sets `counters`, so the check is that whatever BlockEnv starts with reaches
  // the block.
  EXPECT_EQ(base->Env().counters, env.counters);
  EXPECT_EQ(base->Spec().Key(), spec->Key());
}

// What the kinds define for each row; the built catalogue holds a subset of them, in this order.
struct ExpectedRow {
  const char* kind;
  bool listener;
  bool runs_as_target;
  bool on_demand_only;
  // Held as strings so that a row's directions are compared by content, unlike BlockPair equality,
  // which goes by the array's identity.
  std::optional<std::vector<std::string>> directions;
};

// The order of these rows matters as much as their content: the test below walks them forward
// only.
const std::vector<ExpectedRow>& CatalogueOrder() {
  static const std::vector<ExpectedRow> rows = {
      {"udp_echo", true, false, false, std::nullopt},
      {"tcp_echo", true, false, false, std::nullopt},
      {"udp_train", true, false, true, std::vector<std::string>{"rev"}},
      {"tcp_bulk", true, false, true, std::vector<std::string>{"fwd", "rev"}},
      {"connect", true, true, false, std::nullopt},
      {"hold", true, false, false, std::nullopt},
      {"icmp_echo", false, true, false, std::nullopt},
  };
  return rows;
}

TEST(BlockCatalogTest, EveryBuiltRowIsItsKindsRowInCatalogueOrder) {
  // `next` only moves forward, so the catalogue may skip kinds but not reorder or repeat them.
  // With rows "udp_echo" and "hold" it goes from 0 to 1, skips to 5 and ends at 6; another
  // "udp_echo" after that would run it to 7, the end of the list, and fail.
  std::size_t next = 0;
  std::vector<std::string> probe;
  std::vector<std::string> agent;
  for (const BlockPair& row : BlockCatalog::All()) {
    const auto& order = CatalogueOrder();
    while (next < order.size() && row.kind != order[next].kind) ++next;
    ASSERT_LT(next, order.size()) << row.kind << " is out of order or no kind";
    const ExpectedRow& expected = order[next++];
    EXPECT_NE(protocol::Kinds::Find(row.kind), nullptr) << row.kind;
    EXPECT_NE(row.dialer, nullptr) << row.kind;
    EXPECT_EQ(row.listener != nullptr, expected.listener) << row.kind;
    EXPECT_EQ(row.runs_as_target, expected.runs_as_target) << row.kind;
    EXPECT_EQ(row.on_demand_only, expected.on_demand_only) << row.kind;
    // Must stop the test on a mismatch, because both optionals are dereferenced next.
    ASSERT_EQ(row.directions.has_value(), expected.directions.has_value()) << row.kind;
    if (row.directions) {
      EXPECT_EQ(Strings(*row.directions), *expected.directions) << row.kind;
    }
    // Compares addresses: Find must return the very row that All holds, not a copy, and a repeated
    // kind would fail here too.
    EXPECT_EQ(BlockCatalog::Find(row.kind), &row);
    // The expected lists are built from the expected flags, not the row's own, so they follow the
    // same subset of kinds that the catalogue holds.
    if (expected.listener) probe.emplace_back(row.kind);
    if (expected.listener || expected.runs_as_target) agent.emplace_back(row.kind);
  }
  EXPECT_EQ(Strings(BlockCatalog::ProbeKinds()), probe);
  EXPECT_EQ(Strings(BlockCatalog::AgentKinds()), agent);
  // Repeated calls must give the same table object, not a fresh one for each caller.
  EXPECT_EQ(&BlockCatalog::Table(), &BlockCatalog::Table());
}

// Runs the real factories, both dialer and listener, so a factory that drops or replaces its
// environment or spec is caught with its kind named.
TEST(BlockCatalogTest, EveryFactoryOfABuiltRowMakesABlockOfItsEnvironmentAndSpec) {
  testing::BlockTestEnv test_env;
  const BlockEnv env = test_env.Env();
  for (const BlockPair& row : BlockCatalog::All()) {
    const auto spec = BlockSpec::TryCreate(row.kind, nullptr, 11, 7443, {});
    ASSERT_TRUE(spec.has_value()) << row.kind;
    for (const BlockFactory factory : {row.dialer, row.listener}) {
      // A kind without a listener, such as "icmp_echo", has only its dialer to check.
      if (factory == nullptr) continue;
      const std::shared_ptr<IBlock> block = factory(env, *spec);
      const auto* base = dynamic_cast<const BlockBase*>(block.get());
      ASSERT_NE(base, nullptr) << row.kind;
      EXPECT_EQ(base->Spec().Key(), spec->Key()) << row.kind;
      EXPECT_EQ(base->Env().sink, env.sink) << row.kind;
      EXPECT_EQ(base->Env().clock, env.clock) << row.kind;
    }
  }
}

// The ordered walk above accepts a catalogue with kinds left out; this test does not, as it fixes
// the size at seven and both lists in full.
TEST(BlockCatalogTest, HoldsAllSevenKindsWithTheProbesSixAndTheirDirections) {
  ASSERT_EQ(BlockCatalog::All().size(), 7u);
  EXPECT_THAT(Strings(BlockCatalog::ProbeKinds()),
              ElementsAre("udp_echo", "tcp_echo", "udp_train", "tcp_bulk", "connect", "hold"));
  EXPECT_THAT(
      Strings(BlockCatalog::AgentKinds()),
      ElementsAre("udp_echo", "tcp_echo", "udp_train", "tcp_bulk", "connect", "hold", "icmp_echo"));
  const BlockPair& train = *BlockCatalog::Find("udp_train");
  EXPECT_TRUE(train.AllowsDirection("rev"));
  EXPECT_FALSE(train.AllowsDirection("fwd"));
  EXPECT_FALSE(train.AllowsDirection("bidir"));
  const BlockPair& bulk = *BlockCatalog::Find("tcp_bulk");
  EXPECT_TRUE(bulk.AllowsDirection("fwd"));
  EXPECT_TRUE(bulk.AllowsDirection("rev"));
  EXPECT_FALSE(bulk.AllowsDirection("bidir"));
  // These five kinds carry no direction list, so even "bidir", which both restricted kinds refuse,
  // is accepted.
  for (const char* kind : {"udp_echo", "tcp_echo", "connect", "hold", "icmp_echo"}) {
    EXPECT_TRUE(BlockCatalog::Find(kind)->AllowsDirection("bidir")) << kind;
  }
  // Leaving the direction out is valid for every row, including the two restricted ones.
  for (const BlockPair& row : BlockCatalog::All()) {
    EXPECT_TRUE(row.AllowsDirection(std::nullopt)) << row.kind;
  }
}

// Repeats the exact-match rule on the real catalogue, since the earlier lookup test covers only a
// hand-made table.
TEST(BlockCatalogTest, FindOfAnotherLetterCaseOrAnUnknownKindIsNone) {
  EXPECT_EQ(BlockCatalog::Find("UDP_ECHO"), nullptr);
  EXPECT_EQ(BlockCatalog::Find("Icmp_Echo"), nullptr);
  EXPECT_EQ(BlockCatalog::Find("nope"), nullptr);
}

}  // namespace
}  // namespace tessal::measurement
