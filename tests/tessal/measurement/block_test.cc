#include "tessal/measurement/block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/manual_time_source.h"
#include "support/measurement/block_test_env.h"
#include "support/measurement/recording_fragment_sink.h"
#include "support/recording_log.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace core = corvan::core;
using ::testing::ElementsAre;

// Malformed text makes the parse throw, so a slip in a test's JSON cannot pass for a spec that was
// refused.
boost::json::object Object(std::string_view json) { return boost::json::parse(json).as_object(); }

FragmentScope LineScope(std::string id) { return FragmentScope{protocol::TaskId(id), {}, {}}; }

// The default port equals the default of udp_echo's own port parameter, so a test that must tell
// the two apart passes a different one. A spec that does not resolve throws here instead of
// handing an empty optional on.
BlockSpec MakeSpec(std::string_view kind, std::string_view params = "{}",
                   std::uint32_t stream_id = 5, std::int32_t port = 7443) {
  const boost::json::object supplied = Object(params);
  auto spec = BlockSpec::TryCreate(kind, &supplied, stream_id, port, LineScope("t1"));
  if (!spec) throw std::logic_error("test spec does not resolve");
  return *spec;
}

// ---- BlockSpec

TEST(BlockSpecTest, TryCreateResolvesEveryParameter) {
  const BlockSpec spec = MakeSpec("udp_echo", R"({"rate_hz":20})", 9, 7000);
  EXPECT_EQ(spec.Kind().id, "udp_echo");
  EXPECT_EQ(spec.StreamId(), 9u);
  EXPECT_EQ(spec.Port(), 7000);
  EXPECT_EQ(spec.Scope(), LineScope("t1"));
  // Only rate_hz was supplied, so size and port come from the kind's defaults. The port parameter
  // stays 7443 although the spec's port is 7000: the two are held separately, and DialPort later
  // picks between them.
  EXPECT_EQ(spec.Params().GetInt64("rate_hz"), 20);
  EXPECT_EQ(spec.Params().GetInt64("size"), 64);
  EXPECT_EQ(spec.Params().GetInt64("port"), 7443);
}

// Port 0 with no port parameter is no obstacle to creating the spec. The same combination only
// fails once DialPort is asked for a port.
TEST(BlockSpecTest, TryCreateOfIcmpEchoSucceeds) {
  EXPECT_TRUE(BlockSpec::TryCreate("icmp_echo", nullptr, 1, 0, {}).has_value());
}

TEST(BlockSpecTest, TryCreateRefusesUnknownKindsAndParametersThatDoNotResolve) {
  struct Case {
    const char* kind;
    const char* params;
  };
  // Each case has a single defect: a misspelt, wrongly cased or empty kind, an unknown parameter
  // name, a number below or above its range, a number given as text, a null, and a word outside
  // the allowed set. The null matters because it is refused, not read as a parameter left out.
  const Case cases[] = {
      {"udp_ech0", "{}"},
      {"UDP_ECHO", "{}"},
      {"", "{}"},
      {"udp_echo", R"({"rate":10})"},
      {"udp_echo", R"({"rate_hz":0})"},
      {"udp_echo", R"({"rate_hz":201})"},
      {"udp_echo", R"({"size":"64"})"},
      {"udp_echo", R"({"port":null})"},
      {"udp_train", R"({"direction":"sideways"})"},
  };
  for (const Case& c : cases) {
    const boost::json::object supplied = Object(c.params);
    EXPECT_FALSE(BlockSpec::TryCreate(c.kind, &supplied, 1, 7443, {}).has_value())
        << c.kind << " " << c.params;
  }
}

// A null pointer must give the same spec as the empty object that MakeSpec passes. Comparing keys
// covers the kind, the stream, the port and every resolved parameter at once.
TEST(BlockSpecTest, NoSuppliedParametersAreAllDefaults) {
  const auto none = BlockSpec::TryCreate("udp_echo", nullptr, 5, 7443, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Key(), MakeSpec("udp_echo").Key());
}

TEST(BlockSpecTest, SignatureListsKindPortAndParametersByName) {
  // The port appears twice on purpose: first the spec's own port, then the port parameter in its
  // place by name. A test with 0 or -3 as the spec's port shows that the first is printed as
  // given, without falling back or being range checked.
  EXPECT_EQ(MakeSpec("udp_echo").Signature(), "udp_echo|7443|port=7443,rate_hz=10,size=64");
  EXPECT_EQ(MakeSpec("udp_train", R"({"mbps":2.5})", 1, 0).Signature(),
            R"(udp_train|0|direction="rev",duration_s=10,mbps=2.5,port=7443,size=1250)");
  EXPECT_EQ(MakeSpec("tcp_echo", "{}", 1, -3).Signature(),
            "tcp_echo|-3|max=64,min=32,port=7444,rate_hz=20,tcp_info_ms=100,tls=false");
}

// The signature is built from resolved values, so neither the order of the JSON members nor
// spelling out a default may change it. Otherwise two equal blocks would get different keys.
TEST(BlockSpecTest, SignatureIsTheSameHoweverTheParametersWereGiven) {
  const std::string defaults = MakeSpec("udp_echo").Signature();
  EXPECT_EQ(MakeSpec("udp_echo", R"({"size":64,"rate_hz":10})").Signature(), defaults);
  EXPECT_EQ(MakeSpec("udp_echo", R"({"rate_hz":10,"size":64})").Signature(), defaults);
  EXPECT_EQ(MakeSpec("udp_echo", R"({"port":7443})").Signature(), defaults);
  // A number given with a fraction that it does not need reads as the default it equals.
  EXPECT_EQ(MakeSpec("udp_train", R"({"mbps":10.0})").Signature(),
            MakeSpec("udp_train").Signature());
  // The other direction: one changed parameter, or a changed spec port with the parameters
  // untouched, must give a different signature.
  EXPECT_NE(MakeSpec("udp_echo", R"({"size":65})").Signature(), defaults);
  EXPECT_NE(MakeSpec("udp_echo", "{}", 5, 7444).Signature(), defaults);
}

TEST(BlockSpecTest, KeyPrefixesTheStreamIdInUnsignedDecimal) {
  const BlockSpec a = MakeSpec("udp_echo", "{}", 5);
  // The largest 32-bit stream id. Printed through a signed type it would come out as -1.
  const BlockSpec b = MakeSpec("udp_echo", "{}", 4294967295u);
  EXPECT_EQ(a.Key(), "5|udp_echo|7443|port=7443,rate_hz=10,size=64");
  EXPECT_EQ(b.Key(), "4294967295|udp_echo|7443|port=7443,rate_hz=10,size=64");
  // The stream id is part of the key only, so the same measurement on two streams shares its
  // signature.
  EXPECT_EQ(a.Signature(), b.Signature());
  EXPECT_NE(a.Key(), b.Key());
}

// ---- BlockBase

// A block that only exposes the helpers of its base.
class HelperBlock final : public BlockBase {
 public:
  HelperBlock(BlockEnv env, BlockSpec spec) : BlockBase(std::move(env), std::move(spec)) {}
  // The inherited wait is the whole body, which lets the tests drive that helper through an
  // ordinary run.
  asio::awaitable<void> RunAsync(core::CancelToken token) override {
    co_await WaitUntilCancelledAsync(token);
  }
  using BlockBase::DialPort;
  using BlockBase::Ship;
  using BlockBase::TargetEndpoint;
};

class BlockBaseTest : public ::testing::Test {
 protected:
  // The manual clock's present time in whole milliseconds, the unit in which a fragment states its
  // start.
  std::int64_t UtcMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time_.UtcNow().time_since_epoch())
        .count();
  }

  static protocol::RawStream EchoRowsWithT1(std::vector<std::int64_t> t1) {
    protocol::RawStream stream;
    stream.name = "msg";
    // The count is taken here because the vector is moved into the column further down and can no
    // longer be relied on after that.
    stream.count = static_cast<std::int32_t>(t1.size());
    protocol::RawColumn column;
    column.name = "t1";
    column.values = std::move(t1);
    stream.columns.push_back(std::move(column));
    return stream;
  }

  // Declared first because the members below are initialised from it, and members are initialised
  // in order of declaration.
  testing::BlockTestEnv test_env_;
  corvan::testing::ManualTimeSource& time_ = *test_env_.time;
  std::shared_ptr<corvan::testing::RecordingLog> log_ = test_env_.log;
  std::shared_ptr<testing::RecordingFragmentSink> sink_ = test_env_.sink;
  // A copy that still shares the clock, sink and log with the members above, so advancing time_
  // moves the block's clock and shipped fragments show up in sink_.
  BlockEnv env_ = test_env_.Env();
};

// A default environment must be usable for counting at once, so the counters exist from the start,
// while the collaborators and the peer's identity stay absent until someone sets them.
TEST_F(BlockBaseTest, TheEnvironmentStartsWithItsDefaults) {
  const BlockEnv env;
  EXPECT_NE(env.counters, nullptr);
  EXPECT_EQ(env.counters->packets_in.load(), 0);
  EXPECT_EQ(env.admission, nullptr);
  EXPECT_EQ(env.tcp_responders, nullptr);
  EXPECT_FALSE(env.peer_address.has_value());
  EXPECT_FALSE(env.peer_spki.has_value());
  EXPECT_EQ(env.max_test_mbps, 100.0);
  EXPECT_EQ(env.max_total_pps, 20000);
}

// A block that does not override Flush reports 0 and leaves the sink untouched, in the final mode
// as well as the periodic one.
TEST_F(BlockBaseTest, TheDefaultFlushShipsNothing) {
  HelperBlock block(env_, MakeSpec("udp_echo"));
  EXPECT_EQ(block.Flush(FlushMode::kFinal, 10), 0);
  EXPECT_EQ(block.Flush(FlushMode::kPeriodic, 0), 0);
  EXPECT_EQ(sink_->Count(), 0u);
}

TEST_F(BlockBaseTest, ShipStampsTheFragmentWithTheSpecAndTheSpanOfTheRows) {
  const BlockSpec spec = MakeSpec("udp_echo", R"({"rate_hz":50})", 5, 7000);
  HelperBlock block(env_, spec);
  // Moves on from the starting instant so that the rows below can lie up to 1.5 s in the past.
  time_.Advance(10s);
  const std::int64_t now = env_.clock->NowUs();
  protocol::RawStream extra;
  extra.name = "extra";
  // The last t1 works out as now - 249'001, so the span is 1'500'000 - 249'001 = 1'250'999 us.
  // Truncation gives 1250 ms where rounding would give 1251. The middle row lies earlier than the
  // last and must not affect the result.
  block.Ship(EchoRowsWithT1({now - 1'500'000, now - 1'000'000, now - 1'249'001 + 1'000'000}), "t1",
             {extra});
  ASSERT_EQ(sink_->Count(), 1u);
  const testing::ShippedFragment fragment = sink_->Fragments()[0];
  EXPECT_EQ(fragment.kind, "udp_echo");
  EXPECT_EQ(fragment.scope, LineScope("t1"));
  ASSERT_EQ(fragment.streams.size(), 2u);
  EXPECT_EQ(fragment.streams[0].name, "msg");
  EXPECT_EQ(fragment.streams[1].name, "extra");
  ASSERT_TRUE(fragment.params.has_value());
  // The fragment carries the whole resolved set, defaults included, not only the rate that was
  // supplied.
  EXPECT_EQ(*fragment.params, spec.Params().Values());
  EXPECT_EQ(fragment.start_utc_ms, UtcMs() - 1500);
  // From the first row's t1 to the last row's, truncated to whole milliseconds.
  EXPECT_EQ(fragment.duration_ms, 1250);
  // This is the spec's port, not the port parameter, which is still 7443 here.
  EXPECT_EQ(fragment.port, 7000);
}

TEST_F(BlockBaseTest, ShipOfNoRowsStartsNowWithDurationZero) {
  HelperBlock block(env_, MakeSpec("udp_echo"));
  // Without this advance, a start taken from the moment the environment was built would look the
  // same as one taken from the present.
  time_.Advance(3s);
  block.Ship(EchoRowsWithT1({}), "t1");
  // A stream without the time column counts as no rows too.
  block.Ship(EchoRowsWithT1({1, 2}), "ts");
  ASSERT_EQ(sink_->Count(), 2u);
  for (const auto& fragment : sink_->Fragments()) {
    EXPECT_EQ(fragment.start_utc_ms, UtcMs());
    EXPECT_EQ(fragment.duration_ms, 0);
    // A stream without rows is still shipped, not dropped.
    ASSERT_EQ(fragment.streams.size(), 1u);
  }
}

TEST_F(BlockBaseTest, DialPortTakesTheSpecsPortOrElseThePortParameter) {
  struct Case {
    const char* kind;
    const char* params;
    std::int32_t spec_port;
    std::uint16_t port;
  };
  // A spec port other than 0 wins, even over a port parameter that was given: 8000 beats 9000.
  // With 0 the parameter decides, be it supplied (9000) or the kind's default (7443 or 7444). The
  // values 1 and 65535 are the ends of the usable range.
  const Case cases[] = {
      {"udp_echo", "{}", 7000, 7000},
      {"udp_echo", "{}", 1, 1},
      {"udp_echo", "{}", 65535, 65535},
      {"udp_echo", "{}", 0, 7443},
      {"udp_echo", R"({"port":9000})", 0, 9000},
      {"udp_echo", R"({"port":9000})", 8000, 8000},
      {"tcp_echo", "{}", 0, 7444},
  };
  for (const Case& c : cases) {
    HelperBlock block(env_, MakeSpec(c.kind, c.params, 1, c.spec_port));
    EXPECT_EQ(block.DialPort(), c.port) << c.kind << " " << c.params << " " << c.spec_port;
  }
  // Falling back to the parameter is normal and must not leave a warning.
  EXPECT_EQ(log_->Count(), 0u);
}

TEST_F(BlockBaseTest, APortOutsideTheRangeIsABlockFaultNeverNarrowed) {
  struct Case {
    const char* kind;
    std::int32_t spec_port;
    const char* logged;
  };
  // Cut down to 16 bits, -1 would become 65535, 65536 would become 0 and 70000 would become 4464.
  // Each must be refused at its full value, and the log must show that full value so the bad
  // setting can be found.
  const Case cases[] = {
      {"udp_echo", -1, "-1"},
      {"udp_echo", 65536, "65536"},
      {"udp_echo", 70000, "70000"},
      {"icmp_echo", 0, "0"},  // no port parameter to fall back on
  };
  for (const Case& c : cases) {
    // The log is shared by all the cases, so each one checks that it added exactly one record
    // instead of expecting a total of one.
    const std::size_t before = log_->Count();
    HelperBlock block(env_, MakeSpec(c.kind, "{}", 3, c.spec_port));
    try {
      block.DialPort();
      // Reached only when DialPort returned, which means a bad port was accepted.
      ADD_FAILURE() << c.spec_port;
    } catch (const BlockFaultException& e) {
      EXPECT_STREQ(e.what(), "invalid port");
    }
    const auto records = log_->Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().level, core::NodeLogLevel::Warn);
    EXPECT_EQ(records.back().message, "invalid port");
    EXPECT_EQ(records.back().Field("port"), c.logged);
    EXPECT_EQ(records.back().Field("kind"), c.kind);
    EXPECT_EQ(records.back().Field("stream"), "3");
  }
}

TEST_F(BlockBaseTest, TargetEndpointIsThePeersAddressWithThePort) {
  HelperBlock v4(env_, MakeSpec("udp_echo"));
  const auto udp = v4.TargetEndpoint<asio::ip::udp>(7443);
  EXPECT_EQ(udp.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(udp.port(), 7443);
  // Works on a copy so that the fixture's environment keeps its IPv4 peer.
  BlockEnv env6 = env_;
  env6.peer_address = asio::ip::make_address("::1");
  HelperBlock v6(env6, MakeSpec("tcp_echo"));
  const auto tcp = v6.TargetEndpoint<asio::ip::tcp>(7444);
  EXPECT_EQ(tcp.address(), asio::ip::make_address("::1"));
  EXPECT_EQ(tcp.port(), 7444);
}

TEST_F(BlockBaseTest, TargetEndpointWithoutAPeerAddressIsABlockFault) {
  BlockEnv env = env_;
  env.peer_address.reset();
  // Construction sits outside the try block: a missing address is no error until an endpoint is
  // asked for.
  HelperBlock block(env, MakeSpec("udp_echo"));
  try {
    block.TargetEndpoint<asio::ip::udp>(7443);
    ADD_FAILURE();
  } catch (const BlockFaultException& e) {
    EXPECT_STREQ(e.what(), "the peer's address is unknown");
  }
}

TEST_F(BlockBaseTest, WaitUntilCancelledEndsNormallyOnCancellation) {
  core::IoPool pool(2);
  pool.Run();
  auto block = std::make_shared<HelperBlock>(env_, MakeSpec("udp_echo"));
  core::CancelSource stop;
  core::Task<void> task = core::Spawn(pool.GetExecutor(), block->RunAsync(stop.Token()));
  // It waits on the block clock's time source, however far that moves.
  time_.WaitForPending(1);
  // A year passes. A timer that is pending again afterwards shows that the wait goes on and has
  // not mistaken the passing of time for its end.
  time_.Advance(std::chrono::hours(24 * 365));
  time_.WaitForPending(1);
  EXPECT_FALSE(task.IsDone());
  stop.Cancel();
  // A cancelled delay raises OperationCanceled, but this wait must turn that into a normal return,
  // so a block that only waits for its stop ends without an error.
  EXPECT_NO_THROW(task.Get());
}

TEST_F(BlockBaseTest, WaitUntilCancelledWaitsOnTheSystemClockToo) {
  core::IoPool pool(1);
  pool.Run();
  BlockEnv env = env_;
  env.clock = std::make_shared<MonoClock>(core::SystemTimeSource::Instance());
  auto block = std::make_shared<HelperBlock>(env, MakeSpec("udp_echo"));
  core::CancelSource stop;
  core::Task<void> task = core::Spawn(pool.GetExecutor(), block->RunAsync(stop.Token()));
  // Nothing tells the test when the wait has begun on the system clock, so the cancellation may
  // arrive before or after it. Both orders must end normally.
  stop.Cancel();
  EXPECT_NO_THROW(task.Get());
}

// ---- RunningBlock

// A block whose body the test chooses.
class ScriptedBlock final : public IBlock {
 public:
  using Body = std::function<asio::awaitable<void>(core::CancelToken)>;
  explicit ScriptedBlock(Body body) : body_(std::move(body)) {}
  asio::awaitable<void> RunAsync(core::CancelToken token) override {
    started.store(true);
    co_await body_(std::move(token));
  }
  std::int32_t Flush(FlushMode, std::int64_t) override { return flushes.fetch_add(1) + 1; }

  std::atomic<bool> started{false};
  std::atomic<int> flushes{0};

 private:
  // Has to live as long as the run. The captures of a coroutine lambda stay in the closure and are
  // not copied into the coroutine's frame, so losing the closure would leave a suspended body with
  // dangling captures.
  Body body_;
};

class RunningBlockTest : public ::testing::Test {
 protected:
  RunningBlockTest() { pool_.Run(); }

  // Keeps the block in block_ so that a test can watch its flags, and hands over the manual stop
  // time so that the stop bound passes only when the test says so. A second call in one test
  // replaces block_ but leaves the first run alone.
  std::shared_ptr<RunningBlock> Start(ScriptedBlock::Body body, std::string key = "k") {
    block_ = std::make_shared<ScriptedBlock>(std::move(body));
    return RunningBlock::Start(pool_.GetExecutor(), block_, std::move(key), stop_time_);
  }
  // Runs StopAsync on the pool and returns its task.
  core::Task<void> Stop(const std::shared_ptr<RunningBlock>& running) {
    // Running the stop on the pool leaves the test's thread free to advance the time or release
    // the body while the stop is still waiting.
    return core::Spawn(pool_.GetExecutor(), running->StopAsync());
  }

  core::IoPool pool_{2};
  // Delays in a body and the bound on a stop use separate sources, so a wait for a pending timer
  // on one cannot be satisfied by the other.
  corvan::testing::ManualTimeSource block_time_;
  corvan::testing::ManualTimeSource stop_time_;
  std::shared_ptr<ScriptedBlock> block_;
};

TEST_F(RunningBlockTest, StopCancelsACooperativeBlockAndEndsWithoutError) {
  auto running = Start(
      [this](core::CancelToken token) -> asio::awaitable<void> {
        co_await block_time_.DelayAsync(std::chrono::hours(1), token);
      },
      "5|udp_echo");
  EXPECT_EQ(running->Key(), "5|udp_echo");
  EXPECT_EQ(running->Block(), block_);
  // Makes sure the stop interrupts a delay that is already under way.
  block_time_.WaitForPending(1);
  EXPECT_FALSE(running->RunTask().IsDone());
  EXPECT_NO_THROW(Stop(running).Get());
  EXPECT_TRUE(running->RunTask().IsDone());
  // Rows stay readable after the stop.
  EXPECT_EQ(running->Block()->Flush(FlushMode::kFinal, 0), 1);
}

TEST_F(RunningBlockTest, StopSwallowsABlockFault) {
  auto running = Start([](core::CancelToken) -> asio::awaitable<void> {
    throw BlockFaultException("no data session");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of being held in the task.
    co_return;
  });
  // Waits for the end without rethrowing, so the stop meets a block that has already failed.
  running->RunTask().BlockingWait();
  EXPECT_NO_THROW(Stop(running).Get());
}

TEST_F(RunningBlockTest, StopSwallowsACancellationRaisedByTheBlockItself) {
  auto running = Start([](core::CancelToken) -> asio::awaitable<void> {
    // Nobody has asked for a stop at this point, yet the stop treats this end as an ordinary
    // cancellation.
    throw core::OperationCanceled();
    co_return;
  });
  running->RunTask().BlockingWait();
  EXPECT_NO_THROW(Stop(running).Get());
}

TEST_F(RunningBlockTest, StopPassesAnyOtherFailureOnUnchanged) {
  // The body polls its token and gives the thread back between checks, so it fails only after the
  // stop has cancelled it. The failure thus arises while the stop is waiting.
  auto running = Start([](core::CancelToken token) -> asio::awaitable<void> {
    while (!token.IsCancellationRequested()) co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("block broke");
  });
  try {
    Stop(running).Get();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "block broke");
  }
  // This one fails without being cancelled, before or during the stop. Its type must survive as
  // well, so that callers can still tell I/O errors apart.
  auto io = Start([](core::CancelToken) -> asio::awaitable<void> {
    throw core::IoError("stream broke");
    co_return;
  });
  EXPECT_THROW(Stop(io).Get(), core::IoError);
}

TEST_F(RunningBlockTest, CancellationCallbacksHaveRunBeforeStopWaits) {
  std::atomic<bool> registered{false};
  std::atomic<bool> noticed{false};
  auto release = std::make_shared<core::Completion<void>>();
  auto running =
      Start([&registered, &noticed, release](core::CancelToken token) -> asio::awaitable<void> {
        core::CancelRegistration on_cancel = token.Register([&noticed] { noticed = true; });
        registered = true;
        co_await release->WaitAsync();
      });
  // The stop must find the callback in place, not merely the body begun.
  while (!registered.load()) std::this_thread::yield();
  core::Task<void> stop = Stop(running);
  stop_time_.WaitForPending(1);
  EXPECT_TRUE(noticed.load());
  release->TrySetValue();
  EXPECT_NO_THROW(stop.Get());
}

TEST_F(RunningBlockTest, ABlockThatIgnoresCancellationIsAbandonedAfterFiveSeconds) {
  auto release = std::make_shared<core::Completion<void>>();
  auto running = Start(
      [release](core::CancelToken) -> asio::awaitable<void> { co_await release->WaitAsync(); });
  core::Task<void> stop = Stop(running);
  stop_time_.WaitForPending(1);
  // One nanosecond short of the bound the stop must still be waiting. The next nanosecond
  // completes it, which fixes the bound exactly.
  stop_time_.Advance(RunningBlock::kStopBound - 1ns);
  EXPECT_FALSE(stop.IsDone());
  stop_time_.Advance(1ns);
  // Giving up on a block is not reported as an error. The caller can only tell from the run task,
  // which is still open.
  EXPECT_NO_THROW(stop.Get());
  EXPECT_FALSE(running->RunTask().IsDone());
  // The abandoned block still flushes, and ends once it gets going again.
  EXPECT_EQ(running->Block()->Flush(FlushMode::kPeriodic, 0), 1);
  release->TrySetValue();
  running->RunTask().BlockingWait();
}

TEST_F(RunningBlockTest, AnAbandonedBlockOutlivesItsHandle) {
  auto release = std::make_shared<core::Completion<void>>();
  auto running = Start(
      [release](core::CancelToken) -> asio::awaitable<void> { co_await release->WaitAsync(); });
  core::Task<void> stop = Stop(running);
  stop_time_.WaitForPending(1);
  stop_time_.Advance(RunningBlock::kStopBound);
  EXPECT_NO_THROW(stop.Get());
  // A task of its own, taken before the handle goes, is the only way left to wait for the
  // abandoned run.
  const core::Task<void> task = running->RunTask();
  std::weak_ptr<IBlock> block = block_;
  running.reset();
  block_.reset();
  // The handle and the fixture have both let go, so the run itself must own the block. If it did
  // not, the body would resume in a destroyed object.
  EXPECT_FALSE(block.expired());
  release->TrySetValue();
  task.BlockingWait();
  EXPECT_NO_THROW(task.Get());
}

TEST_F(RunningBlockTest, ASecondStopChangesNothing) {
  auto running = Start([](core::CancelToken token) -> asio::awaitable<void> {
    co_await core::SystemTimeSource::Instance().DelayAsync(std::chrono::hours(1), token);
  });
  EXPECT_NO_THROW(Stop(running).Get());
  // The run has ended and its token is already cancelled, so the second stop finds nothing to do
  // and must not fail.
  EXPECT_NO_THROW(Stop(running).Get());
}

TEST_F(RunningBlockTest, TheStopBoundRunsOnTheSystemClockByDefault) {
  auto block =
      std::make_shared<ScriptedBlock>([](core::CancelToken token) -> asio::awaitable<void> {
        co_await core::SystemTimeSource::Instance().DelayAsync(std::chrono::hours(1), token);
      });
  // No time source is passed, unlike in the fixture's Start. The block heeds its cancellation, so
  // the test never sits out the real bound.
  auto running = RunningBlock::Start(pool_.GetExecutor(), block, "k");
  EXPECT_NO_THROW(core::Spawn(pool_.GetExecutor(), running->StopAsync()).Get());
  EXPECT_TRUE(running->RunTask().IsDone());
}

TEST_F(RunningBlockTest, StartReturnsAtOnceAndOnlyStopCancels) {
  auto release = std::make_shared<core::Completion<void>>();
  std::atomic<bool> cancelled{false};
  auto running = Start([release, &cancelled](core::CancelToken token) -> asio::awaitable<void> {
    co_await release->WaitAsync();
    // Read after the release and before any stop, so true here would mean that starting the block
    // had cancelled it.
    cancelled = token.IsCancellationRequested();
  });
  EXPECT_FALSE(running->RunTask().IsDone());
  release->TrySetValue();
  running->RunTask().BlockingWait();
  EXPECT_FALSE(cancelled.load());
  EXPECT_NO_THROW(Stop(running).Get());
}

TEST_F(RunningBlockTest, DisposeReleasesTheCancellationWithoutStopping) {
  auto release = std::make_shared<core::Completion<void>>();
  // A copy of the token that can still be asked after the body has ended.
  core::CancelToken seen;
  auto running = Start([release, &seen](core::CancelToken token) -> asio::awaitable<void> {
    seen = token;
    co_await release->WaitAsync();
  });
  while (!block_->started.load()) std::this_thread::yield();
  running->Dispose();
  // Releasing twice must be harmless.
  running->Dispose();
  release->TrySetValue();
  running->RunTask().BlockingWait();
  EXPECT_FALSE(seen.IsCancellationRequested());
  // Stopping after the release changes nothing and fails nothing.
  EXPECT_NO_THROW(Stop(running).Get());
}

// ---- TcpResponders

TEST(TcpRespondersTest, TheNewestLiveRegistrationAnswersAndEachRemovesOnlyItsOwn) {
  auto responders = TcpResponders::Create();
  int called = 0;
  // Makes a responder that notes its id in called, which shows which registration answered. Ids
  // start at 1, leaving 0 to mean that none was found.
  auto responder = [&called](int id) -> TcpResponder {
    return
        [&called, id](std::shared_ptr<TcpConnection>, core::CancelToken) -> asio::awaitable<void> {
          called = id;
          co_return;
        };
  };
  auto call = [&](std::uint32_t stream) {
    // The found responder stays in this scope until Get returns, because its coroutine reads the
    // captured id from it.
    auto found = responders->Find(stream);
    if (!found) return 0;
    core::IoPool pool(1);
    pool.Run();
    core::Spawn(pool.GetExecutor(), (*found)(nullptr, {})).Get();
    return called;
  };
  EXPECT_EQ(call(7), 0);
  auto first = responders->Register(7, responder(1));
  auto second = responders->Register(7, responder(2));
  auto other = responders->Register(8, responder(3));
  EXPECT_EQ(call(7), 2);
  EXPECT_EQ(call(8), 3);
  // Ending an older registration must not disturb the newer one on the same stream.
  first.Reset();
  EXPECT_EQ(call(7), 2);
  // The new registration exists before the assignment ends the old one. Ending the old one must
  // therefore remove only itself, not whatever is newest on stream 7.
  second = responders->Register(7, responder(4));  // replaces and ends the second
  EXPECT_EQ(call(7), 4);
  second.Reset();
  // The registrations made earlier on this stream are gone too, so there is none to fall back to.
  EXPECT_EQ(call(7), 0);
  // A registration that outlives its registry ends quietly.
  responders.reset();
  other.Reset();
}

}  // namespace
}  // namespace tessal::measurement
