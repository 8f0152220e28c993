#include "tessal/measurement/udp_echo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/manual_time_source.h"
#include "support/measurement/recording_fragment_sink.h"
#include "support/recording_log.h"
#include "tessal/measurement/agent_side/udp_echo_listener.h"
#include "tessal/measurement/udp_test_util.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace core = corvan::core;
using boost::asio::ip::make_address;
using protocol::UdpPacket;
using protocol::UdpPacketHeader;
using test_support::Bytes;
using test_support::MakePacket;
using test_support::PeerSocket;
using test_support::WaitUntil;
using ::testing::ElementsAre;
using udp = boost::asio::ip::udp;

constexpr std::uint32_t kStream = 77;

TEST(EchoPeriodTest, TruncatesTheRatesPeriodToWholeTicksOf100ns) {
  EXPECT_EQ(EchoPeriod(10), 100ms);
  EXPECT_EQ(EchoPeriod(3), 333'333'300ns);
  EXPECT_EQ(EchoPeriod(200), 5ms);
  EXPECT_EQ(EchoPeriod(7), 142'857'100ns);
  EXPECT_EQ(EchoPeriod(1), 1s);
}

TEST(FixedRateScheduleTest, FirstDeadlineOnePeriodAfterStartAndNoCatchUpBurst) {
  const core::MonoTime start(10s);
  FixedRateSchedule schedule(start, 100ms);
  EXPECT_EQ(schedule.Next(), start + 100ms);
  schedule.Sent(start + 100ms + 20us);
  EXPECT_EQ(schedule.Next(), start + 200ms);
  // A send 350 ms late is followed by the next deadline after it, not by the missed ones.
  schedule.Sent(start + 550ms);
  EXPECT_EQ(schedule.Next(), start + 600ms);
  // Landing exactly on a deadline counts it as passed.
  schedule.Sent(start + 600ms);
  EXPECT_EQ(schedule.Next(), start + 700ms);
  // A call before the deadline changes nothing.
  schedule.Sent(start + 650ms);
  EXPECT_EQ(schedule.Next(), start + 700ms);
}

// Drops the echo requests whose sequence numbers it is told, as an agent's policy might.
class DroppingAdmission final : public IAdmission {
 public:
  void Drop(std::uint32_t seq) {
    std::lock_guard lock(mutex_);
    dropped_.insert(seq);
  }
  // Drops the request sent at this time, whatever its number.
  void DropSentAt(std::int64_t sent_us) {
    std::lock_guard lock(mutex_);
    dropped_sent_.insert(sent_us);
  }
  std::int32_t AdmitUdp(const DataSession&, const UdpPacketHeader& header,
                        const boost::asio::ip::udp::endpoint&, std::int64_t) override {
    std::lock_guard lock(mutex_);
    return dropped_.contains(header.seq) || dropped_sent_.contains(header.sent_us) ? 1 : 0;
  }
  bool AdmitTcp(const void*, std::int32_t, std::int64_t) override { return true; }

 private:
  std::mutex mutex_;
  std::set<std::uint32_t> dropped_;
  std::set<std::int64_t> dropped_sent_;
};

// One side of the data plane: its own thread and multiplexer, receiving from Start on.
struct Side {
  Side(const boost::asio::ip::address& address, const MonoClock& clock,
       const IDataSessions& sessions, core::INodeLog& log, IAdmission* admission)
      : mux(std::make_shared<UdpMux>(plane, sessions, admission, clock, counters, log, address)) {
    mux->Bind();
    run = core::Spawn(plane.GetExecutor(), mux->RunAsync(stop.Token()));
  }
  ~Side() {
    stop.Cancel();
    run.Get();
  }
  std::uint16_t Port() const { return mux->BoundPorts().front(); }

  DataPlaneThread plane;
  DataPlaneCounters counters;
  std::shared_ptr<UdpMux> mux;
  core::CancelSource stop;
  core::Task<void> run;
};

// A probe's dialer against an agent's listener over loopback, sharing one data session, with
// every tick and window driven by a manual time source.
class UdpEchoLoopbackTest : public ::testing::TestWithParam<const char*> {
 protected:
  UdpEchoLoopbackTest()
      : address_(make_address(GetParam())),
        clock_(std::make_shared<MonoClock>(time_)),
        log_(std::make_shared<corvan::testing::RecordingLog>()),
        sink_(std::make_shared<testing::RecordingFragmentSink>()),
        session_(test_support::MakeSession(0xabcdef0123456789ULL)),
        sessions_(session_),
        probe_(address_, *clock_, sessions_, *log_, nullptr),
        agent_(address_, *clock_, sessions_, *log_, &admission_) {
    pool_.Run();
  }

  ~UdpEchoLoopbackTest() override {
    for (auto& running : running_) Stop(running);
    pool_.Stop();
    pool_.Join();
  }

  BlockEnv Env(Side& side) {
    BlockEnv env;
    env.clock = clock_;
    env.log = log_;
    env.sessions = [session = session_] { return session; };
    env.udp = side.mux;
    env.peer_address = address_;
    env.sink = sink_;
    return env;
  }

  BlockSpec Spec(std::string_view params, std::uint32_t stream = kStream,
                 std::optional<std::int32_t> port = std::nullopt) {
    const boost::json::object supplied = boost::json::parse(params).as_object();
    auto spec = BlockSpec::TryCreate("udp_echo", &supplied, stream, port.value_or(agent_.Port()),
                                     FragmentScope{protocol::TaskId("line-1"), {}, {}});
    if (!spec) throw std::logic_error("test spec does not resolve");
    return *spec;
  }

  // Starts a block on the control pool; the test keeps it until it stops it.
  template <class Block>
  std::shared_ptr<Block> Start(BlockEnv env, const BlockSpec& spec) {
    auto block = std::make_shared<Block>(env, spec);
    running_.push_back(RunningBlock::Start(pool_.GetExecutor(), block, spec.Key()));
    return block;
  }
  std::shared_ptr<UdpEchoListener> StartListener(std::uint32_t stream = kStream) {
    auto listener = Start<UdpEchoListener>(Env(agent_), Spec("{}", stream));
    EXPECT_TRUE(WaitUntil([&] { return agent_.mux->IsRegistered(stream); }));
    return listener;
  }

  void Stop(std::shared_ptr<RunningBlock>& running) {
    if (!running) return;
    auto stopping = std::exchange(running, nullptr);
    core::Spawn(pool_.GetExecutor(), stopping->StopAsync()).Get();
  }
  void StopBlock(std::size_t index) { Stop(running_.at(index)); }

  // Moves time on to the dialer's next deadline once it waits for it, and waits until the
  // request of that tick has its row. `alarms` is what is armed while the dialer waits (its own
  // deadline and each listener's wait).
  void Tick(UdpEchoDialer& dialer, std::chrono::nanoseconds period, std::size_t alarms = 2) {
    const std::int64_t rows = dialer.Echo().Log().Rows().Count();
    time_.WaitForPending(alarms);
    time_.Advance(period);
    ASSERT_TRUE(WaitUntil([&] { return dialer.Echo().Log().Rows().Count() == rows + 1; }));
  }

  std::optional<std::int64_t> T1(UdpEchoDialer& dialer, std::int64_t seq) {
    const auto& rows = dialer.Echo().Log().Rows();
    return rows.TryGet(seq, rows.ColumnIndex("t1"));
  }
  std::optional<std::int64_t> T4(UdpEchoDialer& dialer, std::int64_t seq) {
    const auto& rows = dialer.Echo().Log().Rows();
    return rows.TryGet(seq, rows.ColumnIndex("t4"));
  }
  bool WaitForT4(UdpEchoDialer& dialer, std::int64_t seq) {
    return WaitUntil([&] { return T4(dialer, seq).has_value(); });
  }

  // A reply to the dialer's request `seq`, as a listener would send it, with the given echoed
  // send time.
  Bytes Reply(std::uint32_t seq, std::int64_t sent_us, std::size_t size = 64) {
    return MakePacket(size, {UdpPacket::kTypeEchoReply, session_->id, kStream, seq, sent_us},
                      *session_);
  }
  udp::endpoint ProbeTarget() const { return {address_, probe_.Port()}; }

  boost::asio::ip::address address_;
  corvan::testing::ManualTimeSource time_;
  std::shared_ptr<MonoClock> clock_;
  std::shared_ptr<corvan::testing::RecordingLog> log_;
  std::shared_ptr<testing::RecordingFragmentSink> sink_;
  std::shared_ptr<const DataSession> session_;
  SingleSession sessions_;
  DroppingAdmission admission_;
  // Declared before the sides so that it outlives their data-plane threads: a task ending there
  // wakes its waiter by posting to the pool, and that post may still be returning after the
  // waiter has run.
  core::IoPool pool_{2};
  Side probe_;
  Side agent_;
  std::vector<std::shared_ptr<RunningBlock>> running_;
};

TEST_P(UdpEchoLoopbackTest, SendsAtTheRateFromOnePeriodAfterStartAndRecordsEveryReply) {
  auto listener = StartListener();
  const std::int64_t start_us = clock_->NowUs();
  auto dialer = Start<UdpEchoDialer>(Env(probe_), Spec("{}"));
  ASSERT_TRUE(WaitUntil([&] { return probe_.mux->IsRegistered(kStream); }));
  // Nothing leaves before one period has passed.
  time_.WaitForPending(2);
  time_.Advance(100ms - 1ns);
  ASSERT_TRUE(WaitUntil([&] { return time_.PendingCount() == 2; }));
  EXPECT_EQ(dialer->Echo().Log().Rows().Count(), 0);
  time_.Advance(1ns);
  ASSERT_TRUE(WaitUntil([&] { return dialer->Echo().Log().Rows().Count() == 1; }));
  for (int i = 1; i < 5; ++i) {
    // Each reply is in before time moves on, so its t4 is the time of its request.
    ASSERT_TRUE(WaitForT4(*dialer, i - 1));
    Tick(*dialer, 100ms);
  }
  ASSERT_TRUE(WaitForT4(*dialer, 4));
  for (std::int64_t seq = 0; seq < 5; ++seq) {
    EXPECT_EQ(T1(*dialer, seq), start_us + (seq + 1) * 100'000) << seq;
    // The manual clock stands still between a request and its reply.
    EXPECT_EQ(T4(*dialer, seq), T1(*dialer, seq));
    // The listener writes its row right after its reply has left.
    EXPECT_TRUE(WaitUntil([&] { return listener->Rows().Contains(seq); }));
    EXPECT_EQ(listener->Rows().TryGet(seq, listener->Rows().ColumnIndex("t2")), T1(*dialer, seq));
  }
  EXPECT_EQ(probe_.counters.packets_out.load(), 5);
  EXPECT_TRUE(WaitUntil([&] { return agent_.counters.packets_out.load() == 5; }));

  StopBlock(1);
  EXPECT_FALSE(probe_.mux->IsRegistered(kStream));
  ASSERT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
  const auto fragments = sink_->Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  const auto& fragment = fragments[0];
  EXPECT_EQ(fragment.kind, "udp_echo");
  EXPECT_EQ(fragment.port, agent_.Port());
  EXPECT_EQ(fragment.scope, (FragmentScope{protocol::TaskId("line-1"), {}, {}}));
  EXPECT_EQ(fragment.duration_ms, 400);
  EXPECT_THAT(fragment.Column("msg", "seq"), ElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(fragment.Column("msg", "size"), ElementsAre(64, 64, 64, 64, 64));
  EXPECT_EQ(fragment.Column("msg", "t4"), fragment.Column("msg", "t1"));
}

TEST_P(UdpEchoLoopbackTest, WithTheDefaultsEachRequestIsOneSigned64ByteEchoRequest) {
  PeerSocket agent(address_);
  const std::int64_t start_us = clock_->NowUs();
  auto dialer = Start<UdpEchoDialer>(Env(probe_), Spec("{}", kStream, agent.Endpoint().port()));
  protocol::SessionMac mac(session_->key);
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    Tick(*dialer, 100ms, 1);
    const auto request = agent.Receive();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->first.size(), 64u);
    EXPECT_TRUE(UdpPacket::Verify(request->first, mac));
    UdpPacketHeader header;
    ASSERT_TRUE(UdpPacket::TryParse(request->first, header));
    EXPECT_EQ(header, (UdpPacketHeader{UdpPacket::kTypeEchoRequest, session_->id, kStream, seq,
                                       start_us + (seq + 1) * 100'000}));
    EXPECT_EQ(request->second.port(), probe_.Port());
  }
}

TEST_P(UdpEchoLoopbackTest, ADelayedLoopSendsOnceAndThenKeepsToTheGrid) {
  auto listener = StartListener();
  const std::int64_t start_us = clock_->NowUs();
  auto dialer = Start<UdpEchoDialer>(Env(probe_), Spec(R"({"rate_hz":10})"));
  Tick(*dialer, 100ms);
  // 350 ms pass at once, as if the thread had stalled: one request, not three.
  time_.WaitForPending(2);
  time_.Advance(350ms);
  ASSERT_TRUE(WaitUntil([&] { return dialer->Echo().Log().Rows().Count() == 2; }));
  time_.WaitForPending(2);
  EXPECT_EQ(dialer->Echo().Log().Rows().Count(), 2);
  EXPECT_EQ(T1(*dialer, 1), start_us + 450'000);
  // The next one goes at the next point of the grid, 500 ms, and so on.
  Tick(*dialer, 50ms);
  Tick(*dialer, 100ms);
  EXPECT_EQ(T1(*dialer, 2), start_us + 500'000);
  EXPECT_EQ(T1(*dialer, 3), start_us + 600'000);
}

TEST_P(UdpEchoLoopbackTest, PeriodicFlushWaitsForTheWindowAndTheFinalFlushTakesEveryRow) {
  auto listener = StartListener();
  auto dialer = Start<UdpEchoDialer>(Env(probe_), Spec(R"({"rate_hz":10})"));
  for (int i = 0; i < 10; ++i) Tick(*dialer, 100ms);
  // 1 s after the start every row is younger than its 2 s window.
  EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 0);
  for (int i = 0; i < 12; ++i) Tick(*dialer, 100ms);
  ASSERT_TRUE(WaitForT4(*dialer, 21));
  // At 2.2 s the rows sent at 0.1 s and 0.2 s have had their 2 s.
  ASSERT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 1);
  EXPECT_THAT(sink_->Fragments().back().Column("msg", "seq"), ElementsAre(0, 1));
  EXPECT_EQ(dialer->Flush(FlushMode::kPeriodic, 0), 0);
  StopBlock(1);
  ASSERT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
  const auto rest = sink_->Fragments().back().Column("msg", "seq");
  ASSERT_EQ(rest.size(), 20u);
  EXPECT_EQ(rest.front(), 2);
  EXPECT_EQ(rest.back(), 21);
  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 0);
}

TEST_P(UdpEchoLoopbackTest, LostRequestsLeaveRowsWithoutT4AndLateRepliesAfterTheStopAreDropped) {
  auto listener = StartListener();
  admission_.Drop(1);
  admission_.Drop(3);
  auto dialer = Start<UdpEchoDialer>(Env(probe_), Spec(R"({"rate_hz":20,"size":100})"));
  for (int i = 0; i < 4; ++i) Tick(*dialer, 50ms);
  ASSERT_TRUE(WaitForT4(*dialer, 2));
  ASSERT_TRUE(WaitUntil([&] { return agent_.counters.dropped_invalid.load() == 2; }));
  StopBlock(1);
  // The reply to the last request comes after the stop: the stream is no longer registered.
  const std::int64_t invalid_before = probe_.counters.dropped_invalid.load();
  PeerSocket late(address_);
  late.SendTo(ProbeTarget(), Reply(3, *T1(*dialer, 3), 100));
  ASSERT_TRUE(
      WaitUntil([&] { return probe_.counters.dropped_invalid.load() == invalid_before + 1; }));
  ASSERT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
  const auto fragment = sink_->Fragments().back();
  EXPECT_THAT(fragment.Column("msg", "seq"), ElementsAre(0, 1, 2, 3));
  const protocol::RawColumn* t4 = fragment.Stream("msg")->FindColumn("t4");
  ASSERT_NE(t4, nullptr);
  ASSERT_TRUE(t4->present);
  EXPECT_THAT(*t4->present, ElementsAre(1, 0, 1, 0));
  EXPECT_THAT(fragment.Column("msg", "size"), ElementsAre(100, 100, 100, 100));
}

TEST_P(UdpEchoLoopbackTest, AfterItsSendsEndTheDialerSendsNothingMoreButStillTakesReplies) {
  PeerSocket agent(address_);
  auto dialer = Start<UdpEchoDialer>(Env(probe_), Spec("{}", kStream, agent.Endpoint().port()));
  Tick(*dialer, 100ms, 1);
  Tick(*dialer, 100ms, 1);
  ASSERT_TRUE(agent.Receive());
  ASSERT_TRUE(agent.Receive());
  EXPECT_TRUE(dialer->StopSending());
  // The send loop ends and the block only waits for its stop (that endless wait is armed once
  // the sends are over); deadlines that pass then send nothing.
  time_.WaitForDueBetween(std::chrono::hours(24 * 365), std::chrono::nanoseconds::max());
  time_.Advance(300ms);
  EXPECT_EQ(dialer->Echo().Log().Rows().Count(), 2);
  EXPECT_EQ(probe_.counters.packets_out.load(), 2);
  // The replies to the last requests, coming after the sends ended, still complete their rows.
  EXPECT_TRUE(probe_.mux->IsRegistered(kStream));
  agent.SendTo(ProbeTarget(), Reply(1, *T1(*dialer, 1)));
  agent.SendTo(ProbeTarget(), Reply(0, *T1(*dialer, 0)));
  ASSERT_TRUE(WaitForT4(*dialer, 0));
  ASSERT_TRUE(WaitForT4(*dialer, 1));
  StopBlock(0);
  EXPECT_FALSE(probe_.mux->IsRegistered(kStream));
  ASSERT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
  const auto fragments = sink_->Fragments();
  const protocol::RawColumn* t4 = fragments.back().Stream("msg")->FindColumn("t4");
  ASSERT_NE(t4, nullptr);
  // Every row answered.
  if (t4->present) {
    EXPECT_THAT(*t4->present, ElementsAre(true, true));
  }
}

TEST_P(UdpEchoLoopbackTest, ADuplicateReplyKeepsTheFirstT4AndAReplayedReplyIsRefused) {
  auto listener = StartListener();
  admission_.Drop(1);
  auto dialer = Start<UdpEchoDialer>(Env(probe_), Spec(R"({"rate_hz":10})"));
  Tick(*dialer, 100ms);
  ASSERT_TRUE(WaitForT4(*dialer, 0));
  const std::int64_t first_t4 = *T4(*dialer, 0);
  Tick(*dialer, 100ms);
  ASSERT_TRUE(WaitUntil([&] { return agent_.counters.dropped_invalid.load() == 1; }));
  PeerSocket agent_copy(address_);
  std::int64_t received = probe_.counters.packets_in.load();
  // Each datagram is stamped when it is taken in, before it is counted.
  const auto send = [&](const Bytes& reply) {
    agent_copy.SendTo(ProbeTarget(), reply);
    ++received;
    ASSERT_TRUE(WaitUntil([&] { return probe_.counters.packets_in.load() == received; }));
  };
  time_.Advance(1ms);
  // The same reply again, later.
  send(Reply(0, *T1(*dialer, 0)));
  // A validly signed reply with the lost request's number but another request's send time: an
  // old reply played back.
  send(Reply(1, *T1(*dialer, 0)));
  // A reply for a row that was never sent.
  send(Reply(7, *T1(*dialer, 0)));
  time_.Advance(1ms);
  // The genuine reply to the lost request, late, still fills it in.
  send(Reply(1, *T1(*dialer, 1)));
  ASSERT_TRUE(WaitForT4(*dialer, 1));
  EXPECT_EQ(T4(*dialer, 1), clock_->NowUs());
  EXPECT_EQ(T4(*dialer, 0), first_t4);
  EXPECT_EQ(probe_.counters.dropped_invalid.load(), 0);
  EXPECT_EQ(dialer->Echo().Log().Rows().Count(), 2);
}

TEST_P(UdpEchoLoopbackTest, AReplacedBlockOnTheSameStreamKeepsReceivingAfterTheOldOneStops) {
  auto listener = StartListener();
  auto old_block = Start<UdpEchoDialer>(Env(probe_), Spec(R"({"rate_hz":10})"));
  Tick(*old_block, 100ms);
  ASSERT_TRUE(WaitForT4(*old_block, 0));
  // Half a period later its successor starts on the same stream id; the old one stops after.
  time_.WaitForPending(2);
  time_.Advance(50ms);
  auto successor = Start<UdpEchoDialer>(Env(probe_), Spec(R"({"rate_hz":10,"size":80})"));
  // Both dialers share the thread's one wake-up: wait for the successor's deadline to be queued.
  ASSERT_TRUE(WaitUntil([&] { return probe_.plane.Pacing().senders == 2; }));
  StopBlock(1);
  ASSERT_TRUE(WaitUntil([&] { return probe_.plane.Pacing().senders == 1; }));
  time_.WaitForPending(2);
  time_.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return successor->Echo().Log().Rows().Count() == 1; }));
  ASSERT_TRUE(WaitForT4(*successor, 0));
  Tick(*successor, 100ms);
  ASSERT_TRUE(WaitForT4(*successor, 1));
  EXPECT_EQ(old_block->Echo().Log().Rows().Count(), 1);
}

TEST_P(UdpEchoLoopbackTest, ANewerBlockOnTheSameStreamRefusesTheOlderOnesRepliesByTheirSendTime) {
  auto listener = StartListener();
  const std::int64_t start_us = clock_->NowUs();
  auto older = Start<UdpEchoDialer>(Env(probe_), Spec(R"({"rate_hz":10})"));
  time_.WaitForPending(2);
  time_.Advance(30ms);
  auto newer = Start<UdpEchoDialer>(Env(probe_), Spec(R"({"rate_hz":20})"));
  ASSERT_TRUE(WaitUntil([&] { return probe_.plane.Pacing().senders == 2; }));
  time_.WaitForPending(2);
  // The newer block's first request, at 80 ms, is lost; the older one's, at 100 ms, is answered,
  // and its reply reaches the newer block, the stream's newest registration: same number, but
  // not the send time of the newer block's row 0.
  admission_.DropSentAt(start_us + 80'000);
  time_.Advance(50ms);
  ASSERT_TRUE(WaitUntil([&] { return agent_.counters.dropped_invalid.load() == 1; }));
  time_.WaitForPending(2);
  time_.Advance(20ms);
  ASSERT_TRUE(WaitUntil([&] { return older->Echo().Log().Rows().Count() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return probe_.counters.packets_in.load() == 1; }));
  // Once the newer block stops, the older one receives its replies again.
  StopBlock(2);
  time_.WaitForPending(2);
  time_.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return older->Echo().Log().Rows().Count() == 2; }));
  ASSERT_TRUE(WaitForT4(*older, 1));
  EXPECT_FALSE(T4(*newer, 0));
  EXPECT_FALSE(T4(*older, 0));
  EXPECT_EQ(newer->Echo().Log().Rows().Count(), 1);
}

TEST_P(UdpEchoLoopbackTest, WithoutADataSessionTheBlockFaultsAndRegistersNothing) {
  BlockEnv env = Env(probe_);
  env.sessions = [] { return std::shared_ptr<const DataSession>(); };
  auto dialer = Start<UdpEchoDialer>(env, Spec("{}"));
  ASSERT_TRUE(WaitUntil([&] { return running_.back()->RunTask().IsDone(); }));
  EXPECT_THROW(running_.back()->RunTask().Get(), BlockFaultException);
  EXPECT_FALSE(probe_.mux->IsRegistered(kStream));
  EXPECT_NO_THROW(StopBlock(0));
  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 0);
  EXPECT_EQ(probe_.counters.packets_out.load(), 0);
}

TEST_P(UdpEchoLoopbackTest, SendFailuresLeaveRowsUnansweredAndLogOneLinePerError) {
  // From a socket of the other address family's loopback the agent cannot be reached.
  BlockEnv env = Env(probe_);
  env.peer_address = address_.is_v4() ? make_address("::1") : make_address("127.0.0.1");
  auto dialer = Start<UdpEchoDialer>(env, Spec(R"({"rate_hz":10})"));
  for (int i = 0; i < 3; ++i) Tick(*dialer, 100ms, 1);
  StopBlock(0);
  EXPECT_EQ(probe_.counters.packets_out.load(), 0);
  const auto lines = log_->WithMessage("udp send failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::NodeLogLevel::Warn);
  EXPECT_TRUE(lines[0].Field("err").has_value());
  EXPECT_EQ(lines[0].Field("err")->rfind("E", 0), 0u);
  ASSERT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
  const auto fragment = sink_->Fragments().back();
  const protocol::RawColumn* t4 = fragment.Stream("msg")->FindColumn("t4");
  ASSERT_NE(t4, nullptr);
  ASSERT_TRUE(t4->present);
  EXPECT_THAT(*t4->present, ElementsAre(0, 0, 0));
}

TEST_P(UdpEchoLoopbackTest, ASendAfterTheMultiplexerWasReleasedEndsTheBlockWithThatError) {
  auto dialer = Start<UdpEchoDialer>(Env(probe_), Spec("{}"));
  time_.WaitForPending(1);
  probe_.mux->Dispose();
  time_.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return running_.back()->RunTask().IsDone(); }));
  EXPECT_THROW(StopBlock(0), core::ObjectDisposed);
  EXPECT_FALSE(probe_.mux->IsRegistered(kStream));
}

TEST_P(UdpEchoLoopbackTest, TheListenerAnswersOnlyRequestsInPlaceAtTheirSize) {
  auto listener = StartListener();
  PeerSocket dialer(address_);
  const udp::endpoint agent{address_, agent_.Port()};
  protocol::SessionMac mac(session_->key);
  for (const std::uint8_t type : {UdpPacket::kTypeEchoReply, UdpPacket::kTypeTrain}) {
    dialer.SendTo(agent, MakePacket(64, {type, session_->id, kStream, 5, 1}, *session_));
  }
  const Bytes request =
      MakePacket(1400, {UdpPacket::kTypeEchoRequest, session_->id, kStream, 6, 4242}, *session_);
  dialer.SendTo(agent, request);
  const auto reply = dialer.Receive();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->first.size(), 1400u);
  EXPECT_EQ(reply->first[3], UdpPacket::kTypeEchoReply);
  EXPECT_TRUE(UdpPacket::Verify(reply->first, mac));
  UdpPacketHeader header;
  ASSERT_TRUE(UdpPacket::TryParse(reply->first, header));
  EXPECT_EQ(header, (UdpPacketHeader{UdpPacket::kTypeEchoReply, session_->id, kStream, 6, 4242}));
  // Only the request left a row (written right after its reply left), and only the request was
  // answered.
  EXPECT_TRUE(WaitUntil([&] { return listener->Rows().Contains(6); }));
  EXPECT_FALSE(listener->Rows().Contains(5));
  EXPECT_EQ(agent_.counters.packets_out.load(), 1);
  EXPECT_EQ(agent_.counters.packets_in.load(), 3);
  StopBlock(0);
  EXPECT_FALSE(agent_.mux->IsRegistered(kStream));
  EXPECT_EQ(listener->Flush(FlushMode::kFinal, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpEchoLoopbackTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& param_info) {
                           return std::string(param_info.param == std::string("::1") ? "Ipv6"
                                                                                     : "Ipv4");
                         });

}  // namespace
}  // namespace tessal::measurement
