#include "tessal/probe/clock_sync.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/runtime_test_util.h"
#include "corvan/core/task.h"
#include "corvan/rpc/rpc_router.h"
#include "support/manual_time_source.h"
#include "support/memory_transport.h"

namespace tessal::probe {
namespace {

namespace asio = boost::asio;
using corvan::core::CancelSource;
using corvan::core::CancelToken;
using corvan::core::ErrorCode;
using corvan::core::Result;
using corvan::testing::ManualTimeSource;
using corvan::testing::MemoryTransport;
using protocol::ClockParams;
using protocol::ClockResult;

// The ends of the 64-bit range, used to check that the arithmetic saturates and does not overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ClockEstimatorTest, StartsAtZero) {
  ClockEstimator estimator;
  EXPECT_EQ(estimator.OffsetUs(), 0);
}

// The offset is agent_us - (t0 + t1) / 2. In the first row the midpoint is 1100, so 51000 - 1100 =
// 49900. In the last row the midpoint rounds to kMax - 1, and kMin minus that lies far below the
// range, so the result stays at kMin.
TEST(ClockEstimatorTest, OffsetOfOneSample) {
  struct Case {
    std::int64_t t0, agent_us, t1, offset;
  };
  const std::vector<Case> cases = {
      {1000, 51000, 1200, 49900},
      {1000, 5000, 1001, 4000},  // 1000.5 rounds toward zero
      {1000, 500, 1200, -600},   // the agent's clock reads lower: negative
      {-1001, 0, -1000, 1000},   // -1000.5 rounds toward zero too
      {0, 0, 0, 0},
      {-1000, kMax, -1000, kMax},  // saturated, not wrapped
      {1000, kMin, 1000, kMin},
      {kMax, kMax, kMax, 0},  // t0 + t1 beyond 64 bits
      {kMin, kMin, kMin, 0},
      {kMin, 0, kMax, 0},  // round trip saturates
      {kMax - 1, kMin, kMax, kMin},
  };
  // A new estimator for each row, since a shorter round trip from an earlier row would otherwise
  // decide the result.
  for (const Case& c : cases) {
    ClockEstimator estimator;
    estimator.AddSample(c.t0, c.agent_us, c.t1);
    EXPECT_EQ(estimator.OffsetUs(), c.offset) << c.t0 << " " << c.agent_us << " " << c.t1;
  }
}

TEST(ClockEstimatorTest, ShortestRoundTripOfTheLastEightDecides) {
  ClockEstimator estimator;
  // Round trip 10, offset 1: the best of all.
  estimator.AddSample(0, 6, 10);
  // Seven more with longer round trips and other offsets.
  for (int i = 1; i <= 7; ++i) {
    // For i = 1 the round trip is 22, the midpoint 11 and the offset 111 - 11 = 100; in general
    // the offset is 100 * i. The estimate must stay at 1 as long as the first sample is among the
    // last eight.
    estimator.AddSample(0, 100 * i + 10 + i, 20 + 2 * i);
    EXPECT_EQ(estimator.OffsetUs(), 1) << i;
  }
  // The ninth drops the first: the best of the remaining eight (round trip 22, offset 100 + 10
  // + 1 - 11 = 100) decides.
  estimator.AddSample(0, 1000, 500);
  // The ninth sample itself has offset 1000 - 250 = 750, but its round trip of 500 is the longest,
  // so being newest does not help it.
  EXPECT_EQ(estimator.OffsetUs(), 100);
}

// A later sample takes over only with a strictly shorter round trip.
TEST(ClockEstimatorTest, OldestWinsATie) {
  ClockEstimator estimator;
  estimator.AddSample(0, 300, 200);  // round trip 200, offset 200
  estimator.AddSample(0, 400, 200);  // round trip 200, offset 300
  EXPECT_EQ(estimator.OffsetUs(), 200);
  estimator.AddSample(0, 50, 100);  // shorter: offset 0
  EXPECT_EQ(estimator.OffsetUs(), 0);
  // Its own offset would be 90 - 50 = 40, so a result of 0 shows which sample was kept.
  estimator.AddSample(0, 90, 100);  // equal to the best: the older stays
  EXPECT_EQ(estimator.OffsetUs(), 0);
}

// Rounds over a scripted request: each round advances the manual clock by the round trip and
// answers with the next scripted reply.
class SyncOverCallbackTest : public ::testing::Test {
 protected:
  struct Reply {
    std::optional<std::int64_t> agent_us;  // none: an error result
    std::chrono::microseconds round_trip{0};
    bool fail = false;  // throw an I/O failure instead of answering
  };

  SyncOverCallbackTest() : clock_(time_) { pool_.Run(); }
  // The pool's thread is stopped and joined here, before the members that its work refers to are
  // destroyed.
  ~SyncOverCallbackTest() override {
    pool_.Stop();
    pool_.Join();
  }

  void Run(int rounds, CancelToken token = {}) {
    const ClockRequest request = [this](std::function<ClockParams()> make_params,
                                        CancelToken) -> asio::awaitable<ClockReply> {
      const ClockParams params = make_params();
      sent_.push_back(params.probe_mono_us);
      const Reply reply = replies_.at(sent_.size() - 1);
      if (reply.fail) throw corvan::core::IoError("the connection was reset");
      time_.Advance(reply.round_trip);
      ClockReply out;
      out.t0_us = params.probe_mono_us;
      out.t1_us = clock_.NowUs();
      out.result = reply.agent_us
                       ? Result<ClockResult>::Ok(ClockResult{.agent_mono_us = *reply.agent_us})
                       : Result<ClockResult>::Fail(ErrorCode::Timeout,
                                                   "tessal.clock timed out or the session closed");
      co_return out;
    };
    corvan::core::Spawn(pool_.GetExecutor(),
                        SyncClockAsync(request, clock_, estimator_, rounds, token))
        .Get();
  }

  corvan::core::IoPool pool_{1};
  ManualTimeSource time_;
  measurement::MonoClock clock_;
  ClockEstimator estimator_;
  std::vector<Reply> replies_;
  std::vector<std::int64_t> sent_;
};

TEST_F(SyncOverCallbackTest, EachRoundSendsItsClockAndAddsItsSample) {
  const std::int64_t start = clock_.NowUs();
  replies_ = {{start + 50'000, std::chrono::microseconds(400)},
              {start + 60'000, std::chrono::microseconds(100)},
              {start + 70'000, std::chrono::microseconds(300)}};
  Run(3);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0], start);
  EXPECT_EQ(sent_[1], start + 400);
  EXPECT_EQ(sent_[2], start + 500);
  // Round 2 has the shortest round trip: offset = agent - (t0 + t1) / 2.
  EXPECT_EQ(estimator_.OffsetUs(), start + 60'000 - (2 * start + 400 + 500) / 2);
}

TEST_F(SyncOverCallbackTest, ErrorResultsAreSkipped) {
  const std::int64_t start = clock_.NowUs();
  replies_ = {{std::nullopt, std::chrono::microseconds(1)},
              {start + 9'000, std::chrono::microseconds(1000)},
              {std::nullopt, std::chrono::microseconds(1)}};
  Run(3);
  EXPECT_EQ(sent_.size(), 3u);
  // The failed first round still took 1 microsecond, so the good one runs from start + 1 to start
  // + 1001. The offset is 9,000 - 501 = 8,499.
  EXPECT_EQ(estimator_.OffsetUs(), start + 9'000 - (2 * start + 1 + 1 + 1000) / 2);
}

TEST_F(SyncOverCallbackTest, EveryRoundAnErrorLeavesTheEstimateAtZero) {
  replies_ = std::vector<Reply>(5, Reply{std::nullopt, std::chrono::microseconds(5)});
  Run(5);
  EXPECT_EQ(sent_.size(), 5u);
  EXPECT_EQ(estimator_.OffsetUs(), 0);
}

TEST_F(SyncOverCallbackTest, AFailureOfTheRequestEndsTheRounds) {
  const std::int64_t start = clock_.NowUs();
  // The second reply throws, and unlike an error result this ends the run: the last two replies
  // are not used. The request was recorded before the throw, hence two sends, and the first
  // round's offset of 100 - 5 = 95 remains.
  replies_ = {{start + 100, std::chrono::microseconds(10)}, {0, {}, true}, {0, {}}, {0, {}}};
  EXPECT_THROW(Run(4), corvan::core::IoError);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(estimator_.OffsetUs(), start + 100 - (2 * start + 10) / 2);
}

TEST_F(SyncOverCallbackTest, ZeroRoundsSendNothing) {
  Run(0);
  EXPECT_TRUE(sent_.empty());
}

// The rounds over a real RPC session, with the test answering as the agent at the other end of
// an in-memory transport.
class SyncOverSessionTest : public ::testing::Test {
 protected:
  using Session = corvan::rpc::RpcSession<int>;

  SyncOverSessionTest() : clock_(time_) {
    pool_.Run();
    auto [local, peer] = MemoryTransport::CreatePair();
    peer_ = peer;
    session_ = std::make_unique<Session>(local, std::make_shared<corvan::rpc::RpcRouter<int>>(), 0,
                                         time_, pool_.GetExecutor());
    // The session's loop has to be running before a test starts the rounds, or no reply would be
    // read.
    run_ = corvan::core::Spawn(pool_.MakeStrand(), session_->RunAsync(stop_.Token()));
  }
  // The order counts: the loop is cancelled and has ended before the session is disposed, and
  // disposal is itself run on the pool, so the pool stops last.
  ~SyncOverSessionTest() override {
    stop_.Cancel();
    run_.BlockingWait();
    corvan::core::RunOn(pool_, session_->DisposeAsync());
    pool_.Stop();
    pool_.Join();
  }

  // The next request the probe sent, as JSON.
  boost::json::object NextRequest() {
    std::optional<corvan::rpc::RpcFrame> frame =
        corvan::core::RunOn(pool_, peer_->ReceiveAsync({}));
    // No frame means the transport has ended; throwing gives a clear failure in place of reading
    // an empty optional.
    if (!frame) throw std::runtime_error("no request");
    return boost::json::parse(frame->data.AsText()).as_object();
  }
  void Answer(const std::string& text) {
    corvan::core::RunOn(pool_, peer_->SendAsync(corvan::rpc::RpcFrame::FromText(text), {}));
  }

  corvan::core::IoPool pool_{2};
  ManualTimeSource time_;
  measurement::MonoClock clock_;
  std::shared_ptr<MemoryTransport> peer_;
  std::unique_ptr<Session> session_;
  CancelSource stop_;
  corvan::core::Task<void> run_;
};

TEST_F(SyncOverSessionTest, FiveRoundsKeepTheBestAndSkipErrorReplies) {
  ClockEstimator estimator;
  auto rounds = corvan::core::Spawn(pool_.GetExecutor(),
                                    SyncClockAsync(*session_, clock_, estimator, 5, CancelToken{}));
  // The third round is the quickest but gets an error reply, so the second, at 200, should win.
  const std::vector<std::int64_t> round_trips = {500, 200, 100, 300, 400};
  std::int64_t best_offset = 0;
  for (std::size_t i = 0; i < round_trips.size(); ++i) {
    const boost::json::object request = NextRequest();
    EXPECT_EQ(request.at("method").as_string(), "tessal.clock");
    const std::int64_t t0 = request.at("params").at("probe_mono_us").as_int64();
    // Exact equality holds because the clock stands still between the probe's send and this check.
    EXPECT_EQ(t0, clock_.NowUs());
    const std::int64_t id = request.at("id").as_int64();
    // Has to happen before the answer goes out, or the probe would measure a round trip of zero.
    time_.Advance(std::chrono::microseconds(round_trips[i]));
    // Adding i and varying the round trips gives each round its own offset, so picking the wrong
    // one shows. Round 1 gives 1,000,001 - 100 = 999,901 and round 0 gives 1,000,000 - 250 =
    // 999,750.
    const std::int64_t agent_us = t0 + 1'000'000 + static_cast<std::int64_t>(i);
    if (i == 2) {
      // The shortest round trip, but an error reply: skipped.
      Answer(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"error":{"code":-32603,"message":"busy"}})");
      continue;
    }
    if (i == 1) best_offset = agent_us - (2 * t0 + round_trips[i]) / 2;
    Answer(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"agent_mono_us":)" +
           std::to_string(agent_us) + "}}");
  }
  // Waits for the coroutine to finish, so the estimator is no longer being written when it is
  // read.
  rounds.Get();
  EXPECT_EQ(estimator.OffsetUs(), best_offset);
}

TEST_F(SyncOverSessionTest, TheRoundIsTimedWhereItsBytesMoveNotWhereItResumes) {
  ClockEstimator estimator;
  auto rounds = corvan::core::Spawn(pool_.GetExecutor(),
                                    SyncClockAsync(*session_, clock_, estimator, 1, CancelToken{}));
  const boost::json::object request = NextRequest();
  const std::int64_t t0 = request.at("params").at("probe_mono_us").as_int64();
  const std::int64_t id = request.at("id").as_int64();
  time_.Advance(std::chrono::microseconds(200));
  // The reply's header was read now; parsing and dispatch take another 700 us before the round
  // resumes, which must not count.
  corvan::rpc::RpcFrame reply = corvan::rpc::RpcFrame::FromText(
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"agent_mono_us":)" +
      std::to_string(t0 + 5'000) + "}}");
  reply.received = time_.MonoNow();
  time_.Advance(std::chrono::microseconds(700));
  corvan::core::RunOn(pool_, peer_->SendAsync(std::move(reply), {}));
  rounds.Get();
  // Round trip 200 us: the offset is 5000 - 100.
  EXPECT_EQ(estimator.OffsetUs(), 4'900);
}

TEST_F(SyncOverSessionTest, CancellationEndsTheRounds) {
  ClockEstimator estimator;
  CancelSource cancel;
  auto rounds = corvan::core::Spawn(
      pool_.GetExecutor(), SyncClockAsync(*session_, clock_, estimator, 5, cancel.Token()));
  // Taking the request off the transport without answering proves that a round is under way when
  // the cancellation arrives. It must surface as an exception, not be skipped like an error reply,
  // and no sample is added.
  NextRequest();  // the first round waits for its reply
  cancel.Cancel();
  EXPECT_THROW(rounds.Get(), corvan::core::OperationCanceled);
  EXPECT_EQ(estimator.OffsetUs(), 0);
}

}  // namespace
}  // namespace tessal::probe
