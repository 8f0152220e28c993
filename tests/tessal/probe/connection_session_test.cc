/*
 * Exercises a ConnectionSession from outside: line-task sets and phase starts go in, and the
 * assertions look at its answers, its counts and what the fake blocks recorded. Small builders
 * make the messages, the fixture runs the session's coroutines on one strand, and the blocks run
 * on pool threads against a clock that moves only when a test advances it. The fake blocks land in
 * one shared list that each fixture clears first, so tests pick blocks by the order they were
 * made. Where a grace period is involved, a test has to wait until the alarm is armed before it
 * advances the clock. A table of budget cases shares one session and empties it after each case,
 * and the last test swaps in a block maker that can throw.
 */
#include "tessal/probe/connection_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <mutex>
#include <stdexcept>

#include "corvan/core/errors.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "recording_block.h"
#include "support/manual_time_source.h"
#include "support/measurement/block_test_env.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::probe {
namespace {

namespace core = corvan::core;
using measurement::BlockEnv;
using measurement::BlockPair;
using measurement::BlockSpec;
using measurement::BlockTable;
using measurement::FlushMode;

// The params text has to be a JSON object: parse throws on malformed text and as_object on any
// other JSON value. Tasks left at the default all sit on stream 1, so sets with several tasks pass
// their own stream numbers.
protocol::LineTask Task(std::string id, std::string params = "{}", std::uint32_t stream = 1,
                        std::string kind = "udp_echo", std::int32_t port = 7000) {
  protocol::LineTask task;
  task.id = protocol::TaskId(std::move(id));
  task.kind = std::move(kind);
  task.params = boost::json::parse(params).as_object();
  task.stream_id = stream;
  task.port = port;
  return task;
}

// Takes its tasks by value and moves them out, so a caller can pass a const list, as the budget
// loop does, and keep its own copy intact.
protocol::LineTaskSet Set(std::vector<protocol::LineTask> tasks) {
  protocol::LineTaskSet set;
  // Makes the list present even when no task follows. Set({}) is therefore an empty list, which
  // removes every task, and not a null one, which the session rejects.
  set.tasks.emplace();
  for (auto& task : tasks) set.tasks->push_back(std::move(task));
  return set;
}

// Defaults to stream 100, away from the tasks' default of 1, and to test "t1", the id that the
// budget loop aborts when it cleans up after a case.
protocol::TestPhaseStartParams Phase(std::string kind, std::string params = "{}",
                                     std::uint32_t stream = 100, std::string test = "t1",
                                     std::int32_t port = 7000) {
  protocol::TestPhaseStartParams phase;
  phase.test_id = protocol::TestId(std::move(test));
  phase.phase = 2;
  phase.kind = std::move(kind);
  phase.params = boost::json::parse(params).as_object();
  phase.stream_id = stream;
  phase.port = port;
  return phase;
}

// The leading :: is needed, because a plain "testing" inside this namespace finds the project's
// own testing namespace before GoogleTest's.
class ConnectionSessionTest : public ::testing::Test {
 protected:
  ConnectionSessionTest() {
    // The list of made blocks outlives a single test. Without this, Made()[0] could be a block of
    // an earlier test and the size checks would count leftovers.
    testing::ClearMadeBlocks();
    pool_.Run();
    // The environment gets the same manual time source that the tests advance, so the session's
    // grace waits end only when a test says so.
    env_ = std::make_shared<const ConnectionEnv>(ConnectionEnv{
        nullptr, "probe-1", ProbeLimits{}, nullptr, blocks_.clock, *blocks_.time, blocks_.log});
    session_ = std::make_unique<ConnectionSession>(
        blocks_.Env(), std::make_shared<corvan::link::Outbox>(1 << 20, 1000), env_,
        pool_.GetExecutor(), testing::FakeKinds());
  }
  // Stops the session while the pool still has threads to run the stop, and only then ends the
  // pool. Tests that call StopAllAsync themselves reach it a second time here. An exception
  // leaving a destructor terminates the process, so a test that uses the failing stream has to get
  // that block stopped, and take its exception, before it ends.
  ~ConnectionSessionTest() override {
    Run(session_->StopAllAsync());
    pool_.Stop();
    pool_.Join();
  }

  // Blocks the test thread until the work is done, and rethrows what the work threw, which the
  // EXPECT_THROW checks rely on. Calling it from the strand itself would deadlock. Work that has
  // to wait for the manual clock goes through core::Spawn instead, since nobody could advance the
  // clock while this blocks.
  template <class T>
  T Run(boost::asio::awaitable<T> work) {
    return core::Spawn(strand_, std::move(work)).Get();
  }

  // Turns each refusal into "id:reason", in the order the session returned them. A missing value
  // shows as "?", which keeps it apart from one that is present but empty: ":unsupported" means an
  // empty id, "?:unsupported" would mean none.
  std::vector<std::string> Rejections(const protocol::LineTaskSet& set) {
    std::vector<std::string> out;
    for (const auto& item : Run(session_->ApplyAsync(set))) {
      out.push_back(item.id.value_or("?") + ":" + item.reason.value_or("?"));
    }
    return out;
  }

  // A copy in the order of making, with stopped blocks still in it. Blocks made later do not
  // appear in a copy taken earlier, so tests call this again after an update.
  static std::vector<std::shared_ptr<testing::FakeBlock>> Made() { return testing::MadeBlocks(); }

  // Waits (bounded) until the block's RunAsync has started.
  static void AwaitRunning(const testing::FakeBlock& block) {
    // Sleeps in real time, because the block starts on a pool thread whatever the manual clock
    // says. The bound is 10,000 sleeps of at least 1 ms, so about ten seconds or more before
    // giving up.
    for (int i = 0; i < 10000 && !block.running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on
    // with its next line.
    ASSERT_TRUE(block.running);
  }

  // Declared first because strand_ is initialised from it, and so destroyed last, after the
  // session and the block environment.
  corvan::core::IoPool pool_{2};
  // The session's calls come from one strand, as in the agent session; its blocks run on the
  // pool. Calls the test makes directly come between those, never beside them.
  boost::asio::any_io_executor strand_ = pool_.MakeStrand();
  tessal::testing::BlockTestEnv blocks_;
  std::shared_ptr<const ConnectionEnv> env_;
  std::unique_ptr<ConnectionSession> session_;
};

TEST_F(ConnectionSessionTest, SeventeenTasksRunSixteen) {
  std::vector<protocol::LineTask> tasks;
  // Ids run from t0 to t16 on streams 1 to 17. The seventeenth, t16, is the one refused, which
  // shows that places are handed out in the order of the set.
  for (int i = 0; i < 17; ++i) tasks.push_back(Task("t" + std::to_string(i), "{}", i + 1));
  EXPECT_EQ(Rejections(Set(std::move(tasks))), std::vector<std::string>{"t16:budget_exceeded"});
  EXPECT_EQ(session_->LineTaskCount(), 16u);
  EXPECT_EQ(Made().size(), 16u);
}

TEST_F(ConnectionSessionTest, RefusedTasksNameTheirReason) {
  // Tests a task without an id. It also has an unknown kind, and "unsupported" is the reason that
  // comes back.
  protocol::LineTask no_id = Task("", "{}", 9, "mystery");
  no_id.id = protocol::TaskId();
  protocol::LineTaskSet set =
      Set({Task("icmp", "{}", 1, "icmp_echo"), Task("unknown", "{}", 2, "warp_drive"),
           Task("bad-param", R"({"colour":"red"})", 3), Task("bad-rate", R"({"rate_hz":0})", 4),
           Task("port-high", "{}", 5, "udp_echo", 65536), Task("port-low", "{}", 6, "udp_echo", -1),
           Task("fast-train", R"({"mbps":200})", 7, "udp_train"),
           Task("dense-train", R"({"mbps":50,"size":200})", 8, "udp_train"), std::move(no_id),
           Task("ok", "{}", 10), Task("slow-train", "{}", 11, "udp_train")});
  // A null entry inside a list that is itself present costs only that entry, reported as
  // invalid_params with an empty id; the tasks around it still run.
  set.tasks->push_back(std::nullopt);
  // The ports are one step outside the range at either end, 65536 and -1. The dense train stays at
  // 50 Mbit/s, but packets of 200 B are 1,600 bits, which makes 31,250 a second and breaks the
  // limit of 20,000.
  EXPECT_EQ(Rejections(set),
            (std::vector<std::string>{"icmp:unsupported", "unknown:unsupported",
                                      "bad-param:invalid_params", "bad-rate:invalid_params",
                                      "port-high:invalid_params", "port-low:invalid_params",
                                      "fast-train:budget_exceeded", "dense-train:budget_exceeded",
                                      ":unsupported", ":invalid_params"}));
  // Only "ok" and "slow-train" run. Both come after refused tasks, so a refusal does not end the
  // walk through the set.
  EXPECT_EQ(session_->LineTaskCount(), 2u);
}

TEST_F(ConnectionSessionTest, TheSameSetTwiceChangesNothing) {
  const auto set = Set({Task("a", R"({"rate_hz":20})", 1), Task("b", "{}", 2)});
  EXPECT_TRUE(Rejections(set).empty());
  const auto keys = session_->LineTaskKeys();
  EXPECT_TRUE(Rejections(set).empty());
  EXPECT_EQ(session_->LineTaskKeys(), keys);
  // Still two blocks after two calls: the second set made none, and the lack of flushes shows that
  // it did not touch the running ones either.
  ASSERT_EQ(Made().size(), 2u);
  for (const auto& block : Made()) EXPECT_TRUE(block->Flushes().empty());
}

TEST_F(ConnectionSessionTest, AChangedParameterReplacesTheBlockAndFlushesTheOldOnce) {
  EXPECT_TRUE(Rejections(Set({Task("a", R"({"rate_hz":20})"), Task("b", "{}", 2)})).empty());
  EXPECT_TRUE(Rejections(Set({Task("a", R"({"rate_hz":21})"), Task("b", "{}", 2)})).empty());
  const auto blocks = Made();
  // The order of making is the first "a", "b", then the new "a". Index 1 is the unchanged "b",
  // which has to keep its block, and index 2 carries the new rate of 21.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(blocks[0]->stopped);
  EXPECT_EQ(blocks[0]->Flushes(),
            (std::vector<std::pair<FlushMode, std::int64_t>>{{FlushMode::kPeriodic, 0}}));
  EXPECT_FALSE(blocks[1]->stopped);
  EXPECT_EQ(blocks[2]->Spec().Params().GetInt64("rate_hz"), 21);
  EXPECT_EQ(session_->LineTaskCount(), 2u);
}

TEST_F(ConnectionSessionTest, AnEmptySetStopsAndFlushesEveryTask) {
  EXPECT_TRUE(Rejections(Set({Task("a"), Task("b", "{}", 2)})).empty());
  EXPECT_TRUE(Rejections(Set({})).empty());
  EXPECT_EQ(session_->LineTaskCount(), 0u);
  for (const auto& block : Made()) {
    EXPECT_TRUE(block->stopped);
    EXPECT_EQ(block->Flushes().size(), 1u);
  }
}

// Null is an error and not a request to remove everything: the call throws and the running task
// stays. Compare the empty list in the test above, which stops both tasks.
TEST_F(ConnectionSessionTest, ANullTaskListChangesNothing) {
  EXPECT_TRUE(Rejections(Set({Task("a")})).empty());
  protocol::LineTaskSet null_tasks;
  null_tasks.tasks.reset();
  EXPECT_THROW(Run(session_->ApplyAsync(null_tasks)), core::InvalidData);
  EXPECT_EQ(session_->LineTaskCount(), 1u);
}

// A refused phase makes StartPhase return false, without an exception. The malformed ones that
// throw have a test of their own.
TEST_F(ConnectionSessionTest, PhaseChecks) {
  struct Case {
    const char* name;
    protocol::TestPhaseStartParams phase;
    bool accepted;
  };
  // All cases go to one session, so the accepted ones keep running and their packet rates add up;
  // the order of the entries matters. Each has its own stream, so that none is refused merely
  // because a stream is taken.
  const std::vector<Case> cases = {
      {"echo", Phase("udp_echo", "{}", 1), true},
      // The direction check lets any direction pass for echo, but echo has no such parameter.
      {"echo with a direction", Phase("udp_echo", R"({"direction":"sideways"})", 2), false},
      {"icmp", Phase("icmp_echo", "{}", 3), false},
      {"unknown kind", Phase("warp_drive", "{}", 4), false},
      {"train forward", Phase("udp_train", R"({"direction":"fwd","mbps":1,"size":625})", 5), false},
      {"bulk both ways", Phase("tcp_bulk", R"({"direction":"bidir"})", 6), false},
      {"bulk reverse", Phase("tcp_bulk", R"({"direction":"rev"})", 7), true},
      {"train reverse", Phase("udp_train", R"({"direction":"rev","mbps":1,"size":625})", 14), true},
      // 200 packets a second run already: 19,800 more reach the session's 20,000 exactly.
      {"train at the limit", Phase("udp_train", R"({"mbps":99,"size":625})", 8), true},
      {"train over the packet rate", Phase("udp_train", R"({"mbps":100,"size":500})", 9), false},
      {"train over the rate", Phase("udp_train", R"({"mbps":100.5,"size":1400})", 10), false},
      {"bad parameter", Phase("udp_echo", R"({"rate_hz":1000})", 11), false},
      {"port out of range", Phase("udp_echo", "{}", 12, "t1", 70000), false},
      {"null direction on echo", Phase("udp_echo", R"({"direction":null})", 13), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_->StartPhase(c.phase), c.accepted) << c.name;
  }
  // The four are the plain echo, the reverse bulk, the reverse train and the train at the limit.
  EXPECT_EQ(session_->PhaseCount(), 4u);
}

// These throw rather than return false: null params, a direction that is a number, a train without
// mbps, and mbps given as a string. A null direction on an echo, by contrast, is an ordinary
// refusal in PhaseChecks. Nothing may be counted or made before the throw.
TEST_F(ConnectionSessionTest, MalformedPhasesFailTheCall) {
  protocol::TestPhaseStartParams null_params = Phase("udp_echo");
  null_params.params.reset();
  EXPECT_THROW(session_->StartPhase(null_params), core::InvalidData);
  EXPECT_THROW(session_->StartPhase(Phase("udp_echo", R"({"direction":5})")), core::InvalidData);
  EXPECT_THROW(session_->StartPhase(Phase("udp_train", R"({"size":625})")), core::InvalidData);
  EXPECT_THROW(session_->StartPhase(Phase("udp_train", R"({"mbps":"1","size":625})")),
               core::InvalidData);
  EXPECT_EQ(session_->PhaseCount(), 0u);
  EXPECT_TRUE(Made().empty());
}

// A line task and a phase may share stream 5, but a second phase on it is refused even when it
// belongs to another test.
TEST_F(ConnectionSessionTest, OnePhasePerStreamBesideLineTasks) {
  EXPECT_TRUE(Rejections(Set({Task("a", "{}", 5)})).empty());
  EXPECT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", 5)));
  EXPECT_FALSE(session_->StartPhase(Phase("udp_echo", "{}", 5, "t2")));
  EXPECT_EQ(session_->PhaseCount(), 1u);
}

TEST_F(ConnectionSessionTest, APhaseEndWaitsItsGraceThenFlushesFinally) {
  struct Case {
    std::string kind;
    std::string params;
    std::chrono::milliseconds grace;
  };
  const std::vector<Case> cases = {
      {"udp_echo", "{}", std::chrono::milliseconds(300)},
      {"udp_train", R"({"mbps":1,"size":625})", std::chrono::milliseconds(200)}};
  std::uint32_t stream = 20;
  for (const Case& c : cases) {
    // Each kind gets a fresh stream, 21 for the echo and 22 for the train.
    ++stream;
    ASSERT_TRUE(session_->StartPhase(Phase(c.kind, c.params, stream))) << c.kind;
    const auto block = Made().back();
    AwaitRunning(*block);
    protocol::TestPhaseEndParams end;
    end.test_id = protocol::TestId("another-test");  // the stream id alone decides
    end.stream_id = stream;
    // This number has to come out again as the second value of the final flush; periodic flushes
    // carry 0 there.
    end.sent_count = 77;
    // Spawned without waiting, because the test thread has to move the clock while the ending is
    // under way.
    auto ending = core::Spawn(strand_, session_->EndPhaseAsync(end, {}));
    // The grace is the one alarm due that far away (the block's own wait may still be arming).
    blocks_.time->WaitForDueBetween(c.grace, c.grace);
    // Through the grace the block has stopped sending but still runs, receiving.
    EXPECT_TRUE(block->sending_stopped) << c.kind;
    EXPECT_TRUE(block->running) << c.kind;
    // Stops 1 ms short of the grace, at 299 ms for the echo and 199 ms for the train, so that an
    // ending that comes too early is caught. The last millisecond then completes it.
    blocks_.time->Advance(c.grace - std::chrono::milliseconds(1));
    EXPECT_FALSE(ending.IsDone()) << c.kind;
    EXPECT_TRUE(block->running) << c.kind;
    blocks_.time->Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(ending.Get(), 3) << c.kind;
    EXPECT_TRUE(block->stopped);
    EXPECT_EQ(block->Flushes(),
              (std::vector<std::pair<FlushMode, std::int64_t>>{{FlushMode::kFinal, 77}}));
  }
  EXPECT_EQ(session_->PhaseCount(), 0u);
}

TEST_F(ConnectionSessionTest, ARemovedTaskStopsSendingAndGetsTheGraceBeforeItStops) {
  const std::uint32_t pending = testing::FakeBlock::kRepliesPendingStream;
  // Both blocks must really be running before the update, or the checks during the grace would say
  // nothing about blocks that keep receiving.
  EXPECT_TRUE(Rejections(Set({Task("a", "{}", pending), Task("b", "{}", 2)})).empty());
  for (const auto& block : Made()) AwaitRunning(*block);
  // "a" is removed and "b" replaced: both stop sending at once, and the one that awaits replies
  // holds both stops for one grace.
  const protocol::LineTaskSet next = Set({Task("b", R"({"rate_hz":20})", 2)});
  auto applying = core::Spawn(strand_, session_->ApplyAsync(next));
  // Waiting for the alarm first keeps the clock from moving before the grace has begun, which
  // would push its end past the 300 ms advanced below.
  blocks_.time->WaitForDueBetween(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  const auto blocks = Made();
  // Three blocks already exist during the grace: the old "a", the old "b" and the new "b". The
  // replacement is made without waiting for the old block to stop.
  ASSERT_EQ(blocks.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(blocks[i]->sending_stopped) << i;
    EXPECT_TRUE(blocks[i]->running) << i;
  }
  EXPECT_FALSE(blocks[2]->sending_stopped);
  // 299 ms and then 1 ms finish both removals together. Two graces one after the other would need
  // 600 ms, and the Get below would not return.
  blocks_.time->Advance(std::chrono::milliseconds(299));
  EXPECT_FALSE(applying.IsDone());
  blocks_.time->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(applying.Get().empty());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(blocks[i]->stopped) << i;
    EXPECT_EQ(blocks[i]->Flushes(),
              (std::vector<std::pair<FlushMode, std::int64_t>>{{FlushMode::kPeriodic, 0}}));
  }
  EXPECT_TRUE(blocks[2]->running);
}

// The removal goes through Run, which blocks this thread. If the session armed a grace here, the
// clock would never move and the test would hang rather than fail.
TEST_F(ConnectionSessionTest, ARemovedTaskWithoutRepliesToAwaitStopsAtOnce) {
  EXPECT_TRUE(Rejections(Set({Task("a")})).empty());
  AwaitRunning(*Made().back());
  // Nothing to wait for: no alarm is armed, the removal completes without time moving.
  EXPECT_TRUE(Rejections(Set({})).empty());
  EXPECT_TRUE(Made().back()->sending_stopped);
  EXPECT_TRUE(Made().back()->stopped);
}

// Ending a stream that has no phase is not an error; it returns 0 without waiting for any grace.
TEST_F(ConnectionSessionTest, APhaseEndForNoPhaseIsZeroAtOnce) {
  protocol::TestPhaseEndParams end;
  end.stream_id = 999;
  EXPECT_EQ(Run(session_->EndPhaseAsync(end, {})), 0);
}

TEST_F(ConnectionSessionTest, ACancelledGraceStopsTheBlockAndShipsNothing) {
  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", 30)));
  const auto block = Made().back();
  core::CancelSource cancel;
  // Cancelled before the call, so the grace ends without the clock moving and Run can be used. The
  // phase is still stopped and dropped from the count, but its final flush is skipped.
  cancel.Cancel();
  protocol::TestPhaseEndParams end;
  end.stream_id = 30;
  EXPECT_THROW(Run(session_->EndPhaseAsync(end, cancel.Token())), core::OperationCanceled);
  EXPECT_TRUE(block->Flushes().empty());
  EXPECT_EQ(session_->PhaseCount(), 0u);
}

TEST_F(ConnectionSessionTest, APhaseWhoseStopFailsStillShipsItsRows) {
  // The block on this stream throws when it is stopped. The ending has to flush it once all the
  // same and only then let the exception out through Get.
  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", testing::FakeBlock::kFailingStream)));
  const auto block = Made().back();
  AwaitRunning(*block);
  protocol::TestPhaseEndParams end;
  end.stream_id = testing::FakeBlock::kFailingStream;
  auto ending = core::Spawn(strand_, session_->EndPhaseAsync(end, {}));
  blocks_.time->WaitForDueBetween(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  blocks_.time->Advance(std::chrono::milliseconds(300));
  EXPECT_THROW(ending.Get(), std::runtime_error);
  EXPECT_EQ(block->Flushes().size(), 1u);
}

TEST_F(ConnectionSessionTest, AnAbortStopsTheTestsPhasesOnly) {
  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", 41, "t1")));
  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", 42, "t1")));
  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", 43, "t2")));
  Run(session_->AbortAsync(protocol::TestId("t1")));
  // Aborting a test that has no phases does nothing and does not throw.
  Run(session_->AbortAsync(protocol::TestId("none")));
  EXPECT_EQ(session_->PhaseCount(), 1u);
  const auto blocks = Made();
  EXPECT_TRUE(blocks[0]->stopped);
  EXPECT_TRUE(blocks[1]->stopped);
  EXPECT_FALSE(blocks[2]->stopped);
  // An abort throws the results away: unlike an ended phase, the stopped blocks are not flushed.
  for (const auto& block : blocks) EXPECT_TRUE(block->Flushes().empty());
}

TEST_F(ConnectionSessionTest, FlushLineTasksFlushesEachPeriodically) {
  EXPECT_TRUE(Rejections(Set({Task("a"), Task("b", "{}", 2)})).empty());
  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", 50)));
  session_->FlushLineTasks();
  const auto blocks = Made();
  EXPECT_EQ(blocks[0]->Flushes(),
            (std::vector<std::pair<FlushMode, std::int64_t>>{{FlushMode::kPeriodic, 0}}));
  EXPECT_EQ(blocks[1]->Flushes(),
            (std::vector<std::pair<FlushMode, std::int64_t>>{{FlushMode::kPeriodic, 0}}));
  // The third block belongs to the phase, which a periodic flush of the line tasks has to leave
  // alone.
  EXPECT_TRUE(blocks[2]->Flushes().empty());
}

TEST_F(ConnectionSessionTest, StopAllStopsEverythingAndTheSessionStartsNothingAfter) {
  EXPECT_TRUE(Rejections(Set({Task("a"), Task("b", "{}", 2)})).empty());
  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", 60)));
  Run(session_->StopAllAsync());
  EXPECT_EQ(session_->LineTaskCount(), 0u);
  EXPECT_EQ(session_->PhaseCount(), 0u);
  for (const auto& block : Made()) {
    EXPECT_TRUE(block->stopped);
    // Stopping everything ships nothing, unlike an empty set, which flushes each task it removes.
    EXPECT_TRUE(block->Flushes().empty());
  }
  // After the stop a set is ignored silently: "late" is not reported as refused, yet no block is
  // made for it. A phase start returns false instead.
  EXPECT_TRUE(Rejections(Set({Task("late")})).empty());
  EXPECT_FALSE(session_->StartPhase(Phase("udp_echo", "{}", 61)));
  EXPECT_EQ(Made().size(), 3u);
  EXPECT_EQ(session_->LineTaskCount(), 0u);
}

// The failing task comes first in the set, so the checks show that its exception waits until the
// other two are stopped and flushed. The second half checks the same for StopAllAsync with phases,
// where only the stops are checked.
TEST_F(ConnectionSessionTest, AFailingStopStillStopsTheRestAndIsRethrown) {
  EXPECT_TRUE(Rejections(Set({Task("bad", "{}", testing::FakeBlock::kFailingStream),
                              Task("b", "{}", 2), Task("c", "{}", 3)}))
                  .empty());
  for (const auto& block : Made()) AwaitRunning(*block);
  EXPECT_THROW(Run(session_->ApplyAsync(Set({}))), std::runtime_error);
  for (const auto& block : Made()) {
    EXPECT_TRUE(block->stopped);
    EXPECT_EQ(block->Flushes().size(), 1u);
  }

  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", testing::FakeBlock::kFailingStream)));
  ASSERT_TRUE(session_->StartPhase(Phase("udp_echo", "{}", 71)));
  EXPECT_THROW(Run(session_->StopAllAsync()), std::runtime_error);
  for (const auto& block : Made()) EXPECT_TRUE(block->stopped);
}

// ---- the session's budgets ----

// One step of a budget case: a line-task set (with the refusals it must get) or a phase start
// (accepted or not, and the reason when refused for the budget), or an abort of a test.
struct BudgetStep {
  enum class Op { Tasks, Phase, Abort } op = Op::Tasks;
  std::vector<protocol::LineTask> tasks{};
  // Written as Rejections() returns them, "id:reason" in order; empty means that the whole set has
  // to be accepted.
  std::vector<std::string> rejected{};
  std::string kind{};
  std::string params{};
  std::uint32_t stream = 0;
  std::string test = "t1";
  bool accepted = true;
  // Compared for accepted starts too, where it has to stay empty.
  std::string reason{};
};

BudgetStep Tasks(std::vector<protocol::LineTask> tasks, std::vector<std::string> rejected = {}) {
  BudgetStep step;
  step.tasks = std::move(tasks);
  step.rejected = std::move(rejected);
  return step;
}
BudgetStep Start(std::string kind, std::string params, std::uint32_t stream, bool accepted = true,
                 std::string test = "t1") {
  BudgetStep step;
  step.op = BudgetStep::Op::Phase;
  step.kind = std::move(kind);
  step.params = std::move(params);
  step.stream = stream;
  step.test = std::move(test);
  step.accepted = accepted;
  // Each start marked as refused is expected to name the budget, so a refusal for another cause,
  // such as a bad parameter, does not fit into this table.
  step.reason = accepted ? "" : "budget_exceeded";
  return step;
}
BudgetStep Abort(std::string test) {
  BudgetStep step;
  step.op = BudgetStep::Op::Abort;
  step.test = std::move(test);
  return step;
}

// Trains: 50 Mbit/s of 625 B is 10000 packets a second, 25 of 625 B 5000, 75 of 625 B 15000;
// the default limit is 20000 for the whole session.
constexpr const char* kTrain10k = R"({"mbps":50,"size":625})";
constexpr const char* kTrain5k = R"({"mbps":25,"size":625})";
constexpr const char* kTrain15k = R"({"mbps":75,"size":625})";
// 100 Mbit/s in packets of 5,000 bits is 20,000 a second, which takes the whole limit with one
// train.
constexpr const char* kTrain20k = R"({"mbps":100,"size":625})";
// Sixteen of these fill the limit of 256 links: 16 times 16.
constexpr const char* kBulk16 = R"({"streams":16})";

// Numbers the streams upwards from first_stream, because a second phase on a stream in use would
// be refused for that and not for the budget.
std::vector<BudgetStep> Phases(int count, std::string kind, std::string params,
                               std::uint32_t first_stream) {
  std::vector<BudgetStep> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back(Start(kind, params, first_stream + static_cast<std::uint32_t>(i)));
  }
  return steps;
}

struct BudgetCase {
  std::string name{};
  std::vector<BudgetStep> steps{};
  // Packets a second first, then bulk links. Left at its default, the load is not compared, so a
  // case that expects an idle session could not say so here.
  BlockLoad load{};  // what runs at the end
};

std::vector<BudgetCase> BudgetCases() {
  std::vector<BudgetCase> cases;
  {
    BudgetCase c{"sixteen phases run at once, the 17th is refused"};
    c.steps = Phases(16, "udp_echo", "{}", 100);
    c.steps.push_back(Start("udp_echo", "{}", 200, false));
    cases.push_back(std::move(c));
  }
  {
    // Fifteen phases of "t1" and one of "t2" fill the sixteen places. Stream 151 is refused, then
    // accepted once "t2" is gone, so the refused start has not kept the stream either.
    BudgetCase c{"an aborted phase gives its place back"};
    c.steps = Phases(15, "udp_echo", "{}", 100);
    c.steps.push_back(Start("udp_echo", "{}", 150, true, "t2"));
    c.steps.push_back(Start("udp_echo", "{}", 151, false));
    c.steps.push_back(Abort("t2"));
    c.steps.push_back(Start("udp_echo", "{}", 151));
    cases.push_back(std::move(c));
  }
  // The first two trains use up 20,000. The third asks for only 10 packets a second, 0.1 Mbit/s in
  // packets of 10,000 bits, and is still refused, while an echo costs nothing from this budget.
  cases.push_back(
      {"train phase rates add up to the total, not one phase at a time",
       {Start("udp_train", kTrain10k, 1), Start("udp_train", kTrain10k, 2),
        Start("udp_train", R"({"mbps":0.1,"size":1250})", 3, false), Start("udp_echo", "{}", 4)},
       {20000, 0}});
  cases.push_back(
      {"an aborted train gives its rate back",
       {Start("udp_train", kTrain20k, 1, true, "t2"), Start("udp_train", kTrain5k, 2, false),
        Abort("t2"), Start("udp_train", kTrain5k, 2)},
       {5000, 0}});
  // The line task holds 15,000. A phase of 10,000 would make 25,000 and is refused; one of 5,000
  // lands exactly on 20,000.
  cases.push_back({"train line tasks take from the phases' rate",
                   {Tasks({Task("line", kTrain15k, 1, "udp_train")}),
                    Start("udp_train", kTrain10k, 2, false), Start("udp_train", kTrain5k, 3)},
                   {20000, 0}});
  // Of the 5,000 left, "a" takes all and "b" gets nothing. The echo after it still runs.
  cases.push_back({"running train phases leave line tasks only the rest",
                   {Start("udp_train", kTrain15k, 1),
                    Tasks({Task("a", kTrain5k, 2, "udp_train"), Task("b", kTrain5k, 3, "udp_train"),
                           Task("echo", "{}", 4)},
                          {"b:budget_exceeded"})},
                   {20000, 0}});
  // The later "a" wins, so the sum is 5,000 + 15,000 = 20,000. Counting the first "a", alone or as
  // well, would leave no room for "b", and the case expects no refusal.
  cases.push_back(
      {"a repeated id in a set counts only the task that wins",
       {Tasks({Task("a", kTrain20k, 1, "udp_train"), Task("a", kTrain5k, 1, "udp_train"),
               Task("b", kTrain15k, 2, "udp_train")})},
       {20000, 0}});
  // The new set is measured on its own, 15,000 + 5,000. With the old 20,000 still counted, both
  // tasks would be refused.
  cases.push_back(
      {"a new set replaces the running tasks' rate rather than adding to it",
       {Tasks({Task("a", kTrain20k, 1, "udp_train")}),
        Tasks({Task("a", kTrain15k, 1, "udp_train"), Task("b", kTrain5k, 2, "udp_train")})},
       {20000, 0}});
  {
    // One line task and fifteen phases of 16 links reach 256, after which even a single link is
    // refused. The echo then takes the sixteenth phase place, which shows that the links, and not
    // the number of phases, refused the two before it.
    BudgetCase c{"bulk links of line tasks and phases stay within 256"};
    c.steps.push_back(Tasks({Task("bulk", kBulk16, 1, "tcp_bulk")}));
    for (auto& step : Phases(15, "tcp_bulk", kBulk16, 100)) c.steps.push_back(std::move(step));
    c.steps.push_back(Start("tcp_bulk", kBulk16, 200, false));
    c.steps.push_back(Start("tcp_bulk", R"({"streams":1})", 201, false));
    c.steps.push_back(Start("udp_echo", "{}", 202));
    c.load = {0, 256};
    cases.push_back(std::move(c));
  }
  {
    // The phase holds 16 links, so fifteen tasks add 240 and reach 256. The sixteenth, b15, would
    // make 272.
    BudgetCase c{"line tasks past the link budget are refused, the rest run"};
    c.steps.push_back(Start("tcp_bulk", kBulk16, 100));
    std::vector<protocol::LineTask> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(
          Task("b" + std::to_string(i), kBulk16, static_cast<std::uint32_t>(i + 1), "tcp_bulk"));
    }
    c.steps.push_back(Tasks(std::move(tasks), {"b15:budget_exceeded"}));
    c.load = {0, 256};
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST_F(ConnectionSessionTest, BudgetsOfTheSession) {
  // One session and one list of made blocks serve all the cases, so each case relies on the
  // clean-up at the end of the one before it.
  for (const BudgetCase& c : BudgetCases()) {
    SCOPED_TRACE(c.name);
    std::size_t index = 0;
    for (const BudgetStep& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      switch (step.op) {
        case BudgetStep::Op::Tasks:
          EXPECT_EQ(Rejections(Set(step.tasks)), step.rejected);
          break;
        case BudgetStep::Op::Phase: {
          std::string reason;
          const bool accepted =
              session_->StartPhase(Phase(step.kind, step.params, step.stream, step.test), &reason);
          EXPECT_EQ(accepted, step.accepted);
          EXPECT_EQ(reason, step.reason);
          break;
        }
        case BudgetStep::Op::Abort:
          Run(session_->AbortAsync(protocol::TestId(step.test)));
          break;
      }
    }
    const BlockLoad load = session_->Load();
    if (c.load != BlockLoad{}) {
      EXPECT_EQ(load, c.load);
    }
    // Every block the budgets let through runs; every refused one was never made.
    std::size_t running = 0;
    // Blocks of earlier cases are still in the list, so only those not stopped are counted, not
    // the size of the list.
    for (const auto& block : Made()) running += block->stopped ? 0 : 1;
    EXPECT_EQ(running, session_->LineTaskCount() + session_->PhaseCount());
    Run(session_->ApplyAsync(Set({})));
    // Only "t1" is aborted here. A case that starts phases for another test has to abort them in
    // its own steps, as the two with "t2" do, or they would run on into the next case.
    Run(session_->AbortAsync(protocol::TestId("t1")));
    EXPECT_EQ(session_->PhaseCount(), 0u);
    EXPECT_EQ(session_->Load(), BlockLoad{});
  }
}

TEST_F(ConnectionSessionTest, RefusalsOtherThanTheBudgetGiveNoReason) {
  std::string reason;
  EXPECT_FALSE(session_->StartPhase(Phase("icmp_echo"), &reason));
  // 100 Mbit/s in packets of 4,000 bits is 25,000 a second, too much for one phase even in an idle
  // session. That counts as a phase that may not run at all, so the reason stays empty; it is
  // filled in when the rest of the session has used up the room.
  EXPECT_FALSE(session_->StartPhase(Phase("udp_train", R"({"mbps":100,"size":500})"), &reason));
  EXPECT_TRUE(reason.empty());
}

// ---- a line-task update that fails half way ----

constexpr std::uint32_t kUnbuildableStream = 777;

// Throws in place of making the block, so the failure comes while the session is part way through
// an update, and the broken block never enters the list of made ones.
std::shared_ptr<measurement::IBlock> MakeFakeOrFail(const BlockEnv& env, const BlockSpec& spec) {
  if (spec.StreamId() == kUnbuildableStream) throw std::bad_alloc();
  return testing::MakeFake(env, spec);
}

// Static, so the returned reference stays valid for as long as a session may use the table. Both
// maker slots hold the failing version.
const BlockTable& FailingKinds() {
  static const BlockTable table(
      {{"udp_echo", &MakeFakeOrFail, &MakeFakeOrFail, false, false, std::nullopt}});
  return table;
}

TEST_F(ConnectionSessionTest, AnUpdateThatCannotStartABlockLeavesNoBlockBehind) {
  // A session of its own, because the fixture's one uses the ordinary kinds. The fixture does not
  // stop this one, so the test does so at its end.
  auto session = std::make_unique<ConnectionSession>(
      blocks_.Env(), std::make_shared<corvan::link::Outbox>(1 << 20, 1000), env_,
      pool_.GetExecutor(), FailingKinds());
  EXPECT_TRUE(Run(session->ApplyAsync(
                      Set({Task("keep", "{}", 1), Task("drop", "{}", 2), Task("change", "{}", 3)})))
                  .empty());
  ASSERT_EQ(Made().size(), 3u);
  for (const auto& block : Made()) AwaitRunning(*block);
  const std::shared_ptr<testing::FakeBlock> kept = Made()[0];

  // "drop" goes, "change" is replaced, "new" starts, and then a block cannot be made.
  EXPECT_THROW(Run(session->ApplyAsync(
                   Set({Task("keep", "{}", 1), Task("change", R"({"rate_hz":20})", 3),
                        Task("new", "{}", 4), Task("broken", "{}", kUnbuildableStream)}))),
               std::bad_alloc);
  const auto made = Made();
  ASSERT_EQ(made.size(), 5u);  // keep, drop, change, and the new change and new
  // Everything the failed update touched has to be gone: "drop" and the old "change" that it
  // removed, and the new "change" and "new" that it had already started. Each is flushed once, so
  // no rows are lost with them.
  for (const auto& block : made) {
    if (block == kept) continue;
    EXPECT_TRUE(block->stopped) << block->Spec().Key();
    EXPECT_EQ(block->Flushes().size(), 1u) << block->Spec().Key();
  }
  EXPECT_FALSE(kept->stopped);
  // Only "keep" is left. The old "change" is not brought back, so after a failed update the
  // session may run fewer tasks than before it.
  EXPECT_EQ(session->LineTaskCount(), 1u);
  EXPECT_EQ(session->LineTaskKeys(), std::vector<std::string>{"keep=" + kept->Spec().Key()});

  // The session goes on: the next update works and the stop-all finds what runs.
  EXPECT_TRUE(Run(session->ApplyAsync(Set({Task("keep", "{}", 1), Task("new", "{}", 4)}))).empty());
  // "new" starts again, although an earlier block with the same id was taken back.
  EXPECT_EQ(session->LineTaskCount(), 2u);
  Run(session->StopAllAsync());
  for (const auto& block : Made()) EXPECT_TRUE(block->stopped);
}

}  // namespace
}  // namespace tessal::probe
