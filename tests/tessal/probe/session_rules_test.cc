#include "tessal/probe/session_rules.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>

#include "corvan/core/errors.h"
#include "tessal/protocol/chunk_id.h"
#include "tessal/protocol/kinds.h"
#include "tessal/protocol/params.h"

namespace tessal::probe {
namespace {

// The text must be a JSON object; malformed text or another JSON type throws here, before the
// function under test is reached.
protocol::ParamMap Params(const char* json) { return boost::json::parse(json).as_object(); }

// Zero counts as a valid record port, so the accepted range includes both ends, 0 and 65535.
TEST(SessionRulesTest, RecordPortsAreZeroUpTo65535) {
  for (std::int32_t port : {0, 1, 7443, 65535}) EXPECT_TRUE(IsRecordPort(port)) << port;
  for (std::int32_t port : {-1, 65536, 1 << 30}) EXPECT_FALSE(IsRecordPort(port)) << port;
}

TEST(SessionRulesTest, TrainRateIsReadFromNumbersOnly) {
  const TrainRate rate = ReadTrainRate(Params(R"({"mbps":100,"size":625})"));
  EXPECT_EQ(rate.mbps, 100.0);
  EXPECT_EQ(rate.size, 625);
  EXPECT_EQ(ReadTrainRate(Params(R"({"mbps":2.5,"size":64})")).mbps, 2.5);
  // Each entry breaks one thing: a missing key, a number given as a string, a fractional size, a
  // null, or a size of 2^64 - 1, which parses as an unsigned number and must be refused, not
  // wrapped. A fractional mbps is fine, as 2.5 above shows.
  for (const char* bad : {R"({"size":625})", R"({"mbps":100})", R"({"mbps":"100","size":625})",
                          R"({"mbps":100,"size":6.5})", R"({"mbps":null,"size":625})",
                          R"({"mbps":100,"size":18446744073709551615})"}) {
    EXPECT_THROW(ReadTrainRate(Params(bad)), corvan::core::InvalidData) << bad;
  }
}

// A null direction and a missing one both read as no direction. Any other type throws, even an
// array that holds a valid string.
TEST(SessionRulesTest, DirectionIsAStringOrNothing) {
  EXPECT_EQ(ReadDirection(Params(R"({"direction":"rev"})")), "rev");
  EXPECT_EQ(ReadDirection(Params(R"({"direction":null})")), std::nullopt);
  EXPECT_EQ(ReadDirection(Params(R"({})")), std::nullopt);
  EXPECT_THROW(ReadDirection(Params(R"({"direction":1})")), corvan::core::InvalidData);
  EXPECT_THROW(ReadDirection(Params(R"({"direction":["rev"]})")), corvan::core::InvalidData);
}

// A task's block; the stream id tells two blocks apart.
measurement::BlockSpec Spec(std::uint32_t stream = 1) {
  return *measurement::BlockSpec::TryCreate("udp_echo", nullptr, stream, 7000, {});
}

LineTaskCandidate Good(std::string id, std::uint32_t stream = 1) {
  return LineTaskCandidate{std::move(id), true, Spec(stream), true};
}

// The chosen tasks as "id/stream", in their order.
std::vector<std::string> Chosen(const LineTaskSelection& s) {
  std::vector<std::string> out;
  for (const auto& task : s.chosen)
    out.push_back(task.id + "/" + std::to_string(task.spec->StreamId()));
  return out;
}

// Joins each refusal as "id:reason", so one comparison covers ids, reasons and order. Both
// optionals must be set, as they are dereferenced unchecked.
std::vector<std::string> Reasons(const LineTaskSelection& s) {
  std::vector<std::string> out;
  for (const auto& item : s.rejected) out.push_back(*item.id + ":" + *item.reason);
  return out;
}

TEST(SessionRulesTest, SeventeenTasksLeaveTheLastOverBudget) {
  std::vector<LineTaskCandidate> tasks;
  for (int i = 0; i < 17; ++i) tasks.push_back(Good(std::string("t").append(std::to_string(i))));
  const LineTaskSelection s = SelectLineTasks(tasks);
  ASSERT_EQ(s.chosen.size(), 16u);
  EXPECT_EQ(Chosen(s).front(), "t0/1");
  EXPECT_EQ(Chosen(s).back(), "t15/1");
  EXPECT_EQ(Reasons(s), std::vector<std::string>{"t16:budget_exceeded"});
}

TEST(SessionRulesTest, ABudgetFullOfTasksRefusesARepeatedIdToo) {
  std::vector<LineTaskCandidate> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(Good(std::string("t").append(std::to_string(i))));
  tasks.push_back(Good("t3", 2));
  const LineTaskSelection s = SelectLineTasks(tasks);
  EXPECT_EQ(Chosen(s)[3], "t3/1");
  EXPECT_EQ(Reasons(s), std::vector<std::string>{"t3:budget_exceeded"});
}

TEST(SessionRulesTest, RefusalsKeepTaskOrderAndTheirReason) {
  std::vector<LineTaskCandidate> tasks = {
      {"icmp", false, std::nullopt, true},  // a kind the probe does not run
      Good("a"),
      {"bad", true, std::nullopt, true},  // parameters that do not resolve
      {"fast", true, Spec(), false},      // a train over the limits
      {"", false, std::nullopt, true},    // no id at all
  };
  const LineTaskSelection s = SelectLineTasks(tasks);
  EXPECT_EQ(Chosen(s), std::vector<std::string>{"a/1"});
  EXPECT_EQ(Reasons(s), (std::vector<std::string>{"icmp:unsupported", "bad:invalid_params",
                                                  "fast:budget_exceeded", ":unsupported"}));
}

TEST(SessionRulesTest, ALaterTaskOfTheSameIdWinsInItsFirstPlace) {
  const std::vector<LineTaskCandidate> tasks = {Good("a", 1), Good("b", 3), Good("a", 2)};
  const LineTaskSelection s = SelectLineTasks(tasks);
  EXPECT_EQ(Chosen(s), (std::vector<std::string>{"a/2", "b/3"}));
  EXPECT_TRUE(s.rejected.empty());
}

// Stop holds indexes into the running list and start holds indexes into the wanted list. In the
// last case both are 0 but name different tasks: "a" stops and "c" starts. A task is kept only
// when id and key both match, so a changed key appears in both lists.
TEST(SessionRulesTest, PlansStopKeepAndStart) {
  struct Case {
    const char* name;
    std::vector<LineTaskKey> running;
    std::vector<LineTaskKey> wanted;
    std::vector<std::size_t> stop;
    std::vector<std::size_t> start;
  };
  const std::vector<Case> cases = {
      {"same set twice", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}, {}, {}},
      {"one parameter changed", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}}, {1}, {1}},
      {"empty set", {{"a", "1"}, {"b", "2"}}, {}, {0, 1}, {}},
      {"first set", {}, {{"a", "1"}, {"b", "2"}}, {}, {0, 1}},
      {"one removed, one added", {{"a", "1"}, {"b", "2"}}, {{"c", "9"}, {"b", "2"}}, {0}, {0}},
  };
  for (const Case& c : cases) {
    const LineTaskPlan plan = PlanLineTasks(c.running, c.wanted);
    EXPECT_EQ(plan.stop, c.stop) << c.name;
    EXPECT_EQ(plan.start, c.start) << c.name;
  }
}

TEST(SessionRulesTest, PhaseAdmissionChecksInOrder) {
  const ProbeLimits limits;
  // Only these two facts need setting for admission; the defaults of the others do not stand in
  // the way. Each variant below copies this one and spoils a single fact.
  PhaseFacts ok;
  ok.probe_kind = true;
  ok.direction_allowed = true;
  EXPECT_TRUE(AdmitPhase(ok, limits));

  PhaseFacts busy = ok;
  busy.stream_busy = true;
  EXPECT_FALSE(AdmitPhase(busy, limits));
  PhaseFacts unsupported = ok;
  unsupported.probe_kind = false;
  EXPECT_FALSE(AdmitPhase(unsupported, limits));
  PhaseFacts wrong_direction = ok;
  wrong_direction.direction_allowed = false;
  EXPECT_FALSE(AdmitPhase(wrong_direction, limits));
  PhaseFacts bad_port = ok;
  bad_port.port_in_range = false;
  EXPECT_FALSE(AdmitPhase(bad_port, limits));

  PhaseFacts train = ok;
  // 100 megabits a second in 625-byte packets is 100,000,000 / 5,000 = 20,000 packets a second,
  // which is admitted. At 500 bytes it is 25,000, which is refused although the bit rate is the
  // same.
  train.train = TrainRate{100, 625};
  EXPECT_TRUE(AdmitPhase(train, limits));
  train.train = TrainRate{100, 500};
  EXPECT_FALSE(AdmitPhase(train, limits));
  // Large packets keep the packet rate near 126 a second, so the bit rate alone causes this
  // refusal. Raising that limit to 101 admits the same train.
  train.train = TrainRate{100.5, 100000};
  EXPECT_FALSE(AdmitPhase(train, limits));
  const ProbeLimits wider{101, 20000};
  EXPECT_TRUE(AdmitPhase(train, wider));
}

TEST(SessionRulesTest, AcknowledgedIdsSkipWhatIsNoUuid) {
  const std::string a = "0190f3c2-7b1a-7c3d-8e4f-0123456789ab";
  const std::string b = "0190f3c27b1a7c3d8e4f0123456789ac";
  const std::string c = "{0190f3c2-7b1a-7c3d-8e4f-0123456789ad}";
  const std::string d = "(0190f3c27b1a7c3d8e4f0123456789ae)";
  corvan::rpc::OutboxAckParams params;
  // Four spellings are accepted: hyphenated, 32 bare digits, and either in braces or parentheses
  // as shown. The form with 0x groups, plain text and null entries are skipped without failing the
  // rest.
  params.ids =
      corvan::rpc::TextList{a, std::string("not-a-uuid"), std::nullopt, b,
                            std::string("{0x0190f3c2,0x7b1a,0x7c3d,{0x8e,0x4f,0x01,0x23,0x45,"
                                        "0x67,0x89,0xaf}}")};
  params.duplicates = corvan::rpc::TextList{c, d};
  // Ids and duplicates are merged into one list, ids first, since both count as acknowledged.
  // Either list may be absent, as the second half checks.
  const auto ids = AckedIds(params);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], protocol::ChunkId::Parse(a).Value());
  EXPECT_EQ(ids[1], protocol::ChunkId::Parse(b).Value());
  EXPECT_EQ(ids[2], protocol::ChunkId::Parse(c).Value());
  EXPECT_EQ(ids[3], protocol::ChunkId::Parse(d).Value());

  corvan::rpc::OutboxAckParams nulls;
  nulls.ids.reset();
  nulls.duplicates.reset();
  EXPECT_TRUE(AckedIds(nulls).empty());
}

// Stop needs both a cancellation exception and a true second argument. A cancellation with false,
// or any other failure with either value, leads to a retry.
TEST(SessionRulesTest, OnlyTheConnectionsOwnCancellationEndsIt) {
  const auto cancelled = std::make_exception_ptr(corvan::core::OperationCanceled());
  const auto io = std::make_exception_ptr(corvan::core::IoError("cut"));
  const auto json = std::make_exception_ptr(corvan::core::JsonError("bad reply"));
  const auto other = std::make_exception_ptr(std::runtime_error("anything"));
  EXPECT_EQ(DecideAfterFailure(cancelled, true), AfterFailure::Stop);
  EXPECT_EQ(DecideAfterFailure(cancelled, false), AfterFailure::LogAndRetry);
  for (const auto& failure : {io, json, other}) {
    EXPECT_EQ(DecideAfterFailure(failure, false), AfterFailure::LogAndRetry);
    EXPECT_EQ(DecideAfterFailure(failure, true), AfterFailure::LogAndRetry);
  }
}

TEST(SessionRulesTest, WhatEachKindTakesOfTheSessionsBudgets) {
  struct Case {
    const char* kind;
    const char* params;
    BlockLoad load;
  };
  const Case cases[] = {
      {"udp_train", R"({"mbps":100,"size":625})", {20000, 0}},
      {"udp_train", "{}", {1000, 0}},  // the defaults: 10 Mbit/s of 1250 B
      {"tcp_bulk", R"({"streams":16})", {0, 16}},
      {"tcp_bulk", "{}", {0, 4}},
      {"tcp_echo", "{}", {0, 1}},
      {"hold", "{}", {0, 1}},
      {"connect", "{}", {0, 1}},
      {"udp_echo", R"({"rate_hz":200})", {0, 0}},
  };
  for (const Case& c : cases) {
    const auto supplied = boost::json::parse(c.params).as_object();
    const protocol::ParamResolution resolved =
        protocol::ParamResolution::Resolve(protocol::Kinds::Find(c.kind)->params, &supplied);
    ASSERT_TRUE(resolved.Values().has_value()) << c.kind;
    EXPECT_EQ(LoadOf(c.kind, *resolved.Values()), c.load) << c.kind << " " << c.params;
  }
}

TEST(SessionRulesTest, BudgetsAddUpAndEqualPasses) {
  const ProbeLimits limits;  // 20000 packets a second
  EXPECT_TRUE(FitsBudget({15000, 0}, {5000, 0}, limits));
  EXPECT_FALSE(FitsBudget({15000, 0}, {5001, 0}, limits));
  EXPECT_TRUE(FitsBudget({0, 240}, {0, 16}, limits));
  EXPECT_FALSE(FitsBudget({0, 241}, {0, 16}, limits));
  // What takes nothing of a budget passes even when it is spent.
  EXPECT_TRUE(FitsBudget({20000, 256}, {0, 0}, limits));
  EXPECT_TRUE(PhaseFitsSession(15, {}, {}, limits));
  EXPECT_FALSE(PhaseFitsSession(16, {}, {}, limits));
}

TEST(SessionRulesTest, LineTasksShareTheRateLeftBesideThePhases) {
  const auto train = [](std::string id, std::int64_t pps) {
    LineTaskCandidate task;
    task.id = std::move(id);
    task.probe_kind = true;
    task.spec = Spec(static_cast<std::uint32_t>(pps));
    task.load = {pps, 0};
    return task;
  };
  const std::vector<LineTaskCandidate> tasks = {train("a", 8000), train("b", 8000),
                                                train("a", 2000), train("c", 4000)};
  const LineTaskSelection selection = SelectLineTasks(tasks, {6000, 0}, ProbeLimits{});
  // "b" does not fit beside the phases' 6000 and "a"'s 8000; the second "a" gives room back.
  ASSERT_EQ(selection.rejected.size(), 1u);
  EXPECT_EQ(selection.rejected[0].id, "b");
  EXPECT_EQ(selection.rejected[0].reason, "budget_exceeded");
  EXPECT_EQ(Chosen(selection), (std::vector<std::string>{"a/2000", "c/4000"}));
}

}  // namespace
}  // namespace tessal::probe
