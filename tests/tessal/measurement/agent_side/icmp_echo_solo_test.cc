#include "tessal/measurement/agent_side/icmp_echo_solo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/manual_time_source.h"
#include "support/measurement/recording_fragment_sink.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace core = corvan::core;
using ::testing::ElementsAre;

// The facility's answer to one request.
struct Answer {
  enum class Kind { Status, PingError, Failure } kind = Kind::Status;
  IcmpStatus status = IcmpStatus::Success;
  // How long the answer takes on the time source; the request's timeout caps it (TimedOut).
  std::chrono::nanoseconds delay{0};
};

// An ICMP facility that answers from a script, on the test's time source.
class FakeIcmpFacility {
 public:
  explicit FakeIcmpFacility(Answer usual) : usual_(usual) {}

  IcmpSenderFactory Factory() {
    return [this](const asio::any_io_executor&, core::ITimeSource& time) {
      return std::make_unique<Sender>(*this, time);
    };
  }
  std::vector<std::size_t> PayloadSizes() const {
    std::lock_guard lock(mutex_);
    return payload_sizes_;
  }
  std::vector<asio::ip::address> Targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  class Sender final : public IIcmpEchoSender {
   public:
    Sender(FakeIcmpFacility& facility, core::ITimeSource& time)
        : facility_(facility), time_(time) {}
    asio::awaitable<IcmpStatus> SendAsync(const asio::ip::address& target,
                                          std::span<const std::uint8_t> payload,
                                          std::chrono::milliseconds timeout,
                                          core::CancelToken token) override {
      const Answer answer = facility_.Next(target, payload.size());
      if (answer.delay >= timeout) {
        co_await time_.DelayAsync(timeout, token);
        co_return IcmpStatus::TimedOut;
      }
      if (answer.delay > 0ns) co_await time_.DelayAsync(answer.delay, token);
      if (answer.kind == Answer::Kind::PingError) throw IcmpPingError("no route for pings");
      if (answer.kind == Answer::Kind::Failure) throw std::runtime_error("the facility broke");
      co_return answer.status;
    }

   private:
    FakeIcmpFacility& facility_;
    core::ITimeSource& time_;
  };

  Answer Next(const asio::ip::address& target, std::size_t payload_size) {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    payload_sizes_.push_back(payload_size);
    return usual_;
  }

  mutable std::mutex mutex_;
  Answer usual_;
  std::vector<std::size_t> payload_sizes_;
  std::vector<asio::ip::address> targets_;
};

class IcmpEchoSoloTest : public ::testing::Test {
 protected:
  IcmpEchoSoloTest() {
    env_.clock = std::make_shared<MonoClock>(time_);
    env_.sink = sink_;
    env_.peer_address = asio::ip::make_address("127.0.0.1");
    pool_.Run();
  }

  std::shared_ptr<IcmpEchoSolo> Make(FakeIcmpFacility& facility, std::string_view params = "{}") {
    const boost::json::object supplied = boost::json::parse(params).as_object();
    auto spec = BlockSpec::TryCreate("icmp_echo", &supplied, 3, 0,
                                     FragmentScope{protocol::TaskId("t9"), {}, {}});
    EXPECT_TRUE(spec.has_value());
    return std::make_shared<IcmpEchoSolo>(env_, *spec, facility.Factory());
  }

  std::shared_ptr<RunningBlock> Start(std::shared_ptr<IcmpEchoSolo> block) {
    return RunningBlock::Start(pool_.GetExecutor(), std::move(block), "icmp");
  }

  void Stop(const std::shared_ptr<RunningBlock>& running) {
    core::Spawn(pool_.GetExecutor(), running->StopAsync()).Get();
  }

  // Lets the block reach its next wait, then moves time on by `delta`.
  void Step(std::chrono::nanoseconds delta) {
    time_.WaitForPending(1);
    time_.Advance(delta);
  }

  std::int64_t NowUs() const { return env_.clock->NowUs(); }

  corvan::testing::ManualTimeSource time_;
  std::shared_ptr<testing::RecordingFragmentSink> sink_ =
      std::make_shared<testing::RecordingFragmentSink>();
  BlockEnv env_;
  core::IoPool pool_{2};
};

TEST_F(IcmpEchoSoloTest, OneRequestPerPeriodEachAnsweredAfterItsEchoDelay) {
  FakeIcmpFacility facility({Answer::Kind::Status, IcmpStatus::Success, 10ms});
  auto block = Make(facility);
  const std::int64_t start = NowUs();
  auto running = Start(block);
  for (int i = 0; i < 3; ++i) {
    Step(10ms);   // the reply
    Step(990ms);  // the rest of the period
  }
  time_.WaitForPending(1);
  ASSERT_EQ(block->Flush(FlushMode::kPeriodic, 0), 1);
  Stop(running);

  const auto fragments = sink_->Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  const auto& f = fragments[0];
  EXPECT_EQ(f.kind, "icmp_echo");
  EXPECT_EQ(f.duration_ms, 2000);
  EXPECT_EQ(f.port, 0);
  EXPECT_THAT(f.Column("msg", "seq"), ElementsAre(0, 1, 2));
  EXPECT_THAT(f.Column("msg", "size"), ElementsAre(64, 64, 64));
  EXPECT_THAT(f.Column("msg", "t1"), ElementsAre(start, start + 1'000'000, start + 2'000'000));
  EXPECT_THAT(f.Column("msg", "t4"),
              ElementsAre(start + 10'000, start + 1'010'000, start + 2'010'000));
  // Every request went to the peer.
  for (const auto& target : facility.Targets()) EXPECT_EQ(target.to_string(), "127.0.0.1");
}

TEST_F(IcmpEchoSoloTest, ATargetThatNeverAnswersGivesOneRowPerTimeoutWithoutT4) {
  FakeIcmpFacility facility({Answer::Kind::Status, IcmpStatus::Success, 1h});
  auto block = Make(facility, R"({"rate_hz":20})");
  const std::int64_t start = NowUs();
  auto running = Start(block);
  for (int i = 0; i < 3; ++i) Step(2s);
  time_.WaitForPending(1);
  ASSERT_EQ(block->Flush(FlushMode::kFinal, 0), 1);
  Stop(running);

  const auto f = sink_->Fragments().at(0);
  EXPECT_THAT(f.Column("msg", "t1"), ElementsAre(start, start + 2'000'000, start + 4'000'000));
  const protocol::RawColumn* t4 = f.Stream("msg")->FindColumn("t4");
  ASSERT_NE(t4, nullptr);
  ASSERT_TRUE(t4->present.has_value());
  EXPECT_THAT(*t4->present, ElementsAre(false, false, false));
}

TEST_F(IcmpEchoSoloTest, AnswersOtherThanSuccessAndPingErrorsGiveRowsWithoutT4AtTheNormalRate) {
  const Answer answers[] = {
      {Answer::Kind::Status, IcmpStatus::Unreachable, 0ns},
      {Answer::Kind::Status, IcmpStatus::Other, 3ms},
      {Answer::Kind::PingError, IcmpStatus::Success, 0ns},
  };
  for (const Answer& answer : answers) {
    FakeIcmpFacility facility(answer);
    sink_ = std::make_shared<testing::RecordingFragmentSink>();
    env_.sink = sink_;
    auto block = Make(facility, R"({"rate_hz":5})");
    const std::int64_t start = NowUs();
    auto running = Start(block);
    for (int i = 0; i < 3; ++i) {
      if (answer.delay > 0ns) Step(answer.delay);
      Step(200ms - answer.delay);
    }
    if (answer.delay > 0ns) Step(answer.delay);
    time_.WaitForPending(1);
    ASSERT_EQ(block->Flush(FlushMode::kPeriodic, 0), 1);
    Stop(running);
    const auto f = sink_->Fragments().at(0);
    EXPECT_THAT(f.Column("msg", "t1"),
                ElementsAre(start, start + 200'000, start + 400'000, start + 600'000));
    EXPECT_THAT(*f.Stream("msg")->FindColumn("t4")->present,
                ElementsAre(false, false, false, false));
  }
}

TEST_F(IcmpEchoSoloTest, PayloadIsTheSizeLessTheHeaders) {
  const std::pair<const char*, std::size_t> cases[] = {
      {R"({"size":64})", 36}, {R"({"size":44})", 16}, {R"({"size":1400})", 1372}};
  for (const auto& [params, payload] : cases) {
    FakeIcmpFacility facility({Answer::Kind::Status, IcmpStatus::Success, 1ms});
    auto running = Start(Make(facility, params));
    time_.WaitForPending(1);
    Stop(running);
    EXPECT_THAT(facility.PayloadSizes(), ElementsAre(payload)) << params;
  }
}

TEST_F(IcmpEchoSoloTest, AFlushShipsOnlyRowsNotYetShippedInAnyMode) {
  FakeIcmpFacility facility({Answer::Kind::Status, IcmpStatus::Success, 0ns});
  auto block = Make(facility);
  auto running = Start(block);
  Step(1s);
  time_.WaitForPending(1);
  EXPECT_EQ(block->Flush(FlushMode::kPeriodic, 0), 1);
  EXPECT_EQ(block->Flush(FlushMode::kPeriodic, 0), 0);
  EXPECT_EQ(block->Flush(FlushMode::kFinal, 0), 0);
  time_.Advance(1s);
  time_.WaitForPending(1);
  EXPECT_EQ(block->Flush(FlushMode::kFinal, 77), 1);
  EXPECT_EQ(block->Flush(FlushMode::kPeriodic, 0), 0);
  Stop(running);
  const auto fragments = sink_->Fragments();
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_THAT(fragments[0].Column("msg", "seq"), ElementsAre(0, 1));
  EXPECT_THAT(fragments[1].Column("msg", "seq"), ElementsAre(2));
}

TEST_F(IcmpEchoSoloTest, CancellingAnOutstandingRequestEndsWithoutErrorAndWithoutItsRow) {
  FakeIcmpFacility facility({Answer::Kind::Status, IcmpStatus::Success, 500ms});
  auto block = Make(facility);
  auto running = Start(block);
  Step(500ms);
  Step(500ms);
  time_.WaitForPending(1);  // the second request is outstanding
  EXPECT_NO_THROW(Stop(running));
  EXPECT_EQ(block->Flush(FlushMode::kFinal, 0), 1);
  EXPECT_THAT(sink_->Fragments().at(0).Column("msg", "seq"), ElementsAre(0));
}

TEST_F(IcmpEchoSoloTest, AnotherFailureOfTheFacilityEndsTheBlockWithIt) {
  FakeIcmpFacility facility({Answer::Kind::Failure, IcmpStatus::Success, 0ns});
  auto running = Start(Make(facility));
  running->RunTask().BlockingWait();
  EXPECT_THROW(Stop(running), std::runtime_error);
}

TEST_F(IcmpEchoSoloTest, WithoutAPeerAddressTheBlockFaultsAndStopsQuietly) {
  env_.peer_address.reset();
  FakeIcmpFacility facility({Answer::Kind::Status, IcmpStatus::Success, 0ns});
  auto block = Make(facility);
  auto running = Start(block);
  running->RunTask().BlockingWait();
  EXPECT_THROW(running->RunTask().Get(), BlockFaultException);
  EXPECT_NO_THROW(Stop(running));
  EXPECT_EQ(block->Flush(FlushMode::kFinal, 0), 0);
}

}  // namespace
}  // namespace tessal::measurement
