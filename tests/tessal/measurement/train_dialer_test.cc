/*
 * Checks how a train receiver sizes its packet table, records arrivals and ships them as
 * fragments, using a recording sink and a manual time source so that times can be compared
 * exactly. The fixture's tests call OnPacket and Flush directly, with no network traffic. The
 * loopback tests run the dialer as a block over a real multiplexer, covering the opening packets,
 * registration, reception, stop and failed sends. Flush takes the sent count as its second
 * argument and returns how many fragments it shipped. Its final mode bounds the shipped sequence
 * range by both that count and the dialer's capacity.
 */
#include "tessal/measurement/train_dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/manual_time_source.h"
#include "support/measurement/recording_fragment_sink.h"
#include "support/recording_log.h"
#include "tessal/measurement/udp_test_util.h"

namespace tessal::measurement {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using protocol::UdpPacket;
using protocol::UdpPacketHeader;
using test_support::Bytes;
using ::testing::ElementsAre;

constexpr std::uint32_t kStream = 77;

// Fragment checks compare against this same value, so a scope lost between the spec and the sink
// shows up as a mismatch.
FragmentScope PhaseScope() { return FragmentScope{{}, protocol::TestId("test-1"), 2}; }

// Builds a resolved spec from JSON text, with "{}" leaving each parameter at its default. An
// unresolved spec throws, which fails the test at the setup instead of dereferencing an empty
// result.
BlockSpec TrainSpec(std::string_view params = "{}", std::int32_t port = 7443) {
  const boost::json::object supplied = boost::json::parse(params).as_object();
  auto spec = BlockSpec::TryCreate("udp_train", &supplied, kStream, port, PhaseScope());
  if (!spec) throw std::logic_error("test spec does not resolve");
  return *spec;
}

// Returns -999 when the value is absent or not stored as a signed 64-bit integer, so a missing
// parameter fails an EXPECT_EQ instead of dereferencing null. No test here expects -999, so keep
// it out of the expected values.
std::int64_t AsInt(const boost::json::value* value) {
  return value != nullptr && value->is_int64() ? value->get_int64() : -999;
}

// A dialer with no multiplexer: packets are handed to OnPacket as the receive loop would.
class TrainDialerTest : public ::testing::Test {
 protected:
  // Sets neither a session source nor a multiplexer, since these tests feed the dialer by hand.
  // Tests change env_ before constructing a dialer from it.
  TrainDialerTest() {
    env_.clock = std::make_shared<MonoClock>(time_);
    env_.sink = sink_;
    env_.peer_address = asio::ip::make_address("127.0.0.1");
  }

  // Builds a 200-byte packet signed for the fixture's session, whatever size the spec names, and
  // passes it in on the calling thread. The arrival is therefore recorded when this returns, and a
  // test can flush without waiting. `received_us` is the value expected back in the t_recv column.
  void Deliver(TrainDialer& dialer, std::uint32_t seq, std::int64_t received_us,
               std::uint8_t type = UdpPacket::kTypeTrain) {
    const UdpPacketHeader header{type, session_->id, kStream, seq, 5};
    Bytes packet = test_support::MakePacket(200, header, *session_);
    protocol::SessionMac mac(session_->key);
    UdpDelivery delivery{socket_, remote_, counters_, *session_, received_us, packet, header, mac};
    dialer.OnPacket(delivery);
  }

  std::vector<std::int64_t> Seqs(const testing::ShippedFragment& fragment) const {
    return fragment.Column("pkt", "seq");
  }

  // Declaration order matters below: the clock in env_ is built over time_, and socket_ is
  // constructed from context_, so each must be declared after what it uses and is destroyed before
  // it.
  corvan::testing::ManualTimeSource time_;
  std::shared_ptr<testing::RecordingFragmentSink> sink_ =
      std::make_shared<testing::RecordingFragmentSink>();
  BlockEnv env_;
  std::shared_ptr<const DataSession> session_ = test_support::MakeSession(0xabc);
  asio::io_context context_;
  asio::ip::udp::socket socket_{context_};
  asio::ip::udp::endpoint remote_{asio::ip::make_address("127.0.0.1"), 7443};
  DataPlaneCounters counters_;
  // Stays idle except in the test that runs the dialer as a block, which calls Run itself.
  corvan::core::IoPool core_pool_{2};
};

// The expected values leave headroom over the nominal packet count. For example, 10 Mbit/s in
// 1250-byte packets is 1000 a second, or 120000 in 120 s, and the capacity is 150000. About 90
// packets, or a negative limit, still give the floor of 1024. At 1000 Mbit/s and 200 bytes the
// rate would be 625000 a second, but the limit holds the capacity to 30000 a second over 120 s.
// The largest int64 limit must not overflow the calculation.
TEST_F(TrainDialerTest, CapacityFromRateAndLimit) {
  struct Case {
    const char* params;
    std::int64_t max_total_pps;
    std::int64_t capacity;
  } const cases[] = {
      {"{}", 20000, 12500},
      {R"({"mbps":1,"size":1400,"duration_s":1})", 20000, 1024},
      {R"({"mbps":1000,"size":200,"duration_s":120})", 20000, 3'600'000},
      {"{}", -5, 1024},
      {R"({"mbps":10,"size":1250,"duration_s":120})", std::numeric_limits<std::int64_t>::max(),
       150'000},
  };
  for (const Case& c : cases) {
    env_.max_total_pps = c.max_total_pps;
    TrainDialer dialer(env_, TrainSpec(c.params));
    EXPECT_EQ(dialer.Capacity(), c.capacity) << c.params;
    EXPECT_EQ(dialer.Pkt().Capacity(), c.capacity) << c.params;
    EXPECT_EQ(dialer.StartTs(), 0);
    EXPECT_EQ(dialer.EndTs(), 0);
  }
}

TEST_F(TrainDialerTest, OnlyTheFinalFlushShips) {
  TrainDialer dialer(env_, TrainSpec());
  Deliver(dialer, 0, 100);
  // A periodic flush ships nothing and must also keep the recorded packet for the final one.
  EXPECT_EQ(dialer.Flush(FlushMode::kPeriodic, 1), 0);
  EXPECT_EQ(sink_->Count(), 0u);
  EXPECT_EQ(dialer.Flush(FlushMode::kFinal, 1), 1);
  EXPECT_EQ(sink_->Count(), 1u);
}

TEST_F(TrainDialerTest, ALongTrainShipsInFragmentsOfAtMostFortyThousandRows) {
  // 8000 packets a second for 10 s: Capacity 100000.
  TrainDialer dialer(env_, TrainSpec(R"({"mbps":64,"size":1000})"));
  ASSERT_EQ(dialer.Capacity(), 100000);
  // Arrivals run past the sent count of 90000 used below, so packets 90000 to 94999 are recorded
  // but must not ship. Each sequence number ending in 999 is left out.
  for (std::uint32_t seq = 0; seq < 95000; ++seq) {
    if (seq % 1000 == 999) continue;  // lost on the way
    Deliver(dialer, seq, 1000 + seq);
  }
  EXPECT_EQ(dialer.Flush(FlushMode::kFinal, 90000), 3);

  const auto fragments = sink_->Fragments();
  ASSERT_EQ(fragments.size(), 3u);
  // Half-open ranges: 90000 sent packets split into two full fragments of 40000 and a remainder of
  // 10000.
  const std::int64_t bounds[][2] = {{0, 40000}, {40000, 80000}, {80000, 90000}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = fragments[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(f.kind, "udp_train");
    EXPECT_EQ(f.scope, PhaseScope());
    EXPECT_EQ(f.port, 7443);
    ASSERT_TRUE(f.params.has_value());
    EXPECT_EQ(AsInt(f.params->if_contains("_seq_from")), bounds[i][0]);
    EXPECT_EQ(AsInt(f.params->if_contains("_seq_to")), bounds[i][1]);
    EXPECT_EQ(AsInt(f.params->if_contains("size")), 1000);
    // Start and duration describe the whole train, so they are equal in all three fragments.
    EXPECT_EQ(f.start_utc_ms, fragments[0].start_utc_ms);
    EXPECT_EQ(f.duration_ms, fragments[0].duration_ms);
    const std::vector<std::int64_t> seqs = Seqs(f);
    // Exact because the bounds are multiples of 1000: the first range loses 40 packets and ships
    // 39960 rows, the last loses 10 and ships 9990. Lost packets have no row, while the range in
    // the parameters still covers them.
    const std::int64_t lost_in_range = (bounds[i][1] - bounds[i][0]) / 1000;
    EXPECT_EQ(static_cast<std::int64_t>(seqs.size()), bounds[i][1] - bounds[i][0] - lost_in_range);
    EXPECT_EQ(seqs.front(), bounds[i][0]);
    // The last number of each range ends in 999 and was lost, so the last row is one earlier, such
    // as 39998 for the first fragment.
    EXPECT_EQ(seqs.back(), bounds[i][1] - 2);
    EXPECT_EQ(f.Column("pkt", "t_recv").front(), 1000 + bounds[i][0]);
    // The columns the probe ships: the key and its own arrival time.
    ASSERT_EQ(f.streams[0].columns.size(), 2u);
    EXPECT_EQ(f.streams[0].columns[0].name, "seq");
    EXPECT_EQ(f.streams[0].columns[1].name, "t_recv");
    // Only the first fragment carries the summary row.
    EXPECT_EQ(f.streams.size(), i == 0 ? 2u : 1u);
  }
  EXPECT_THAT(fragments[0].Column("step", "index"), ElementsAre(0));
  EXPECT_THAT(fragments[0].Column("step", "mbps"), ElementsAre(64));
}

TEST_F(TrainDialerTest, ASentCountAboveCapacityShipsOnlyWhatCapacityHolds) {
  TrainDialer dialer(env_, TrainSpec(R"({"mbps":1,"size":1400,"duration_s":1})"));
  ASSERT_EQ(dialer.Capacity(), 1024);
  for (std::uint32_t seq = 0; seq < 2000; ++seq) Deliver(dialer, seq, seq);
  EXPECT_EQ(dialer.Flush(FlushMode::kFinal, 5000), 1);
  const auto f = sink_->Fragments().at(0);
  // The upper bound is the smaller of the sent count and the capacity: min(5000, 1024) = 1024.
  // Rows 0 to 1023 ship, and arrivals 1024 to 1999 were never held.
  EXPECT_EQ(AsInt(f.params->if_contains("_seq_to")), 1024);
  const std::vector<std::int64_t> seqs = Seqs(f);
  ASSERT_EQ(seqs.size(), 1024u);
  EXPECT_EQ(seqs.back(), 1023);
}

TEST_F(TrainDialerTest, ASentCountOfZeroShipsOneFragmentWithNoPacketsAndTheStepRow) {
  for (const std::int64_t sent : {0, -3}) {
    // A fresh sink for each pass keeps at(0) pointing at this pass's fragment. It must be put into
    // env_ before the dialer is built.
    sink_ = std::make_shared<testing::RecordingFragmentSink>();
    env_.sink = sink_;
    TrainDialer dialer(env_, TrainSpec());
    // This packet did arrive, yet the empty range keeps it out of the fragment.
    Deliver(dialer, 0, 10);
    EXPECT_EQ(dialer.Flush(FlushMode::kFinal, sent), 1);
    const auto f = sink_->Fragments().at(0);
    EXPECT_EQ(f.Stream("pkt")->count, 0);
    EXPECT_EQ(f.Stream("step")->count, 1);
    EXPECT_EQ(AsInt(f.params->if_contains("_seq_from")), 0);
    // The count is passed through as given, so -3 appears as -3 and is not raised to zero.
    EXPECT_EQ(AsInt(f.params->if_contains("_seq_to")), sent);
  }
}

TEST_F(TrainDialerTest, KeepsTheFirstArrivalAndIgnoresWhatItCannotHold) {
  TrainDialer dialer(env_, TrainSpec(R"({"mbps":1,"size":1400,"duration_s":1})"));
  Deliver(dialer, 5, 100);
  Deliver(dialer, 5, 200);                             // a duplicate
  Deliver(dialer, 1024, 300);                          // seq == Capacity
  Deliver(dialer, 0xffffffff, 300);                    // far above
  Deliver(dialer, 1023, 400);                          // the last one it holds
  Deliver(dialer, 6, 500, UdpPacket::kTypeEchoReply);  // not a train packet
  Deliver(dialer, 7, 600, UdpPacket::kTypeEchoRequest);
  // The sent count is far above the capacity, so the flush bound excludes nothing that was held:
  // what is absent below was refused on arrival.
  EXPECT_EQ(dialer.Flush(FlushMode::kFinal, 100000), 1);
  const auto f = sink_->Fragments().at(0);
  EXPECT_THAT(Seqs(f), ElementsAre(5, 1023));
  EXPECT_THAT(f.Column("pkt", "t_recv"), ElementsAre(100, 400));
}

// Truncation, not rounding: 10.9 gives 10 and 0.5 gives 0. A sent count of 0 is enough here
// because the step row ships even without packets.
TEST_F(TrainDialerTest, TheStepRowCarriesTheRateTruncatedToWholeMegabits) {
  const std::pair<const char*, std::int64_t> cases[] = {{R"({"mbps":0.5})", 0},
                                                        {R"({"mbps":10.9})", 10},
                                                        {R"({"mbps":1000})", 1000},
                                                        {R"({"mbps":0.1})", 0}};
  for (const auto& [params, mbps] : cases) {
    sink_ = std::make_shared<testing::RecordingFragmentSink>();
    env_.sink = sink_;
    TrainDialer dialer(env_, TrainSpec(params));
    dialer.Flush(FlushMode::kFinal, 0);
    EXPECT_THAT(sink_->Fragments().at(0).Column("step", "mbps"), ElementsAre(mbps)) << params;
  }
}

TEST_F(TrainDialerTest, WithoutADataSessionTheBlockFaultsAndItsFragmentStartsAtTheFlush) {
  core_pool_.Run();
  // The source itself is present but yields no session, which is the case the dialer must report
  // as a fault.
  env_.sessions = [] { return std::shared_ptr<const DataSession>(); };
  auto dialer = std::make_shared<TrainDialer>(env_, TrainSpec());
  auto running = RunningBlock::Start(core_pool_.GetExecutor(), dialer, "train");
  running->RunTask().BlockingWait();
  try {
    running->RunTask().Get();
    ADD_FAILURE() << "the block ran";
  } catch (const BlockFaultException& fault) {
    EXPECT_STREQ(fault.what(), "no data session");
  }
  // Stopping a block whose run has already faulted must complete without throwing the fault again.
  corvan::core::Spawn(core_pool_.GetExecutor(), running->StopAsync()).Get();
  EXPECT_EQ(dialer->StartTs(), 0);

  // Moves the flush time away from the time of the failed start, so the checks can tell the two
  // apart.
  time_.Advance(3s);
  const std::int64_t now = env_.clock->NowUs();
  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 0), 1);
  const auto f = sink_->Fragments().at(0);
  // The step row keeps the raw start of 0, meaning never started, while the fragment's own start
  // falls back to the flush time and its duration to 0.
  EXPECT_THAT(f.Column("step", "start_ts"), ElementsAre(0));
  EXPECT_THAT(f.Column("step", "end_ts"), ElementsAre(now));
  EXPECT_EQ(f.start_utc_ms, env_.clock->ToUtcMs(now));
  EXPECT_EQ(f.duration_ms, 0);
}

TEST_F(TrainDialerTest, ToElementIsADecimalJsonInteger) {
  EXPECT_EQ(boost::json::serialize(TrainDialer::ToElement(40000)), "40000");
  EXPECT_EQ(boost::json::serialize(TrainDialer::ToElement(-1)), "-1");
  // 4000000000 does not fit in 32 bits, and it must be written without an exponent or a fraction.
  EXPECT_EQ(boost::json::serialize(TrainDialer::ToElement(4'000'000'000LL)), "4000000000");
}

}  // namespace
}  // namespace tessal::measurement

namespace tessal::measurement {
namespace {

// The receiver behind a real multiplexer, with a plain socket in the agent's place.
TEST(TrainDialerOnLoopbackTest, OpensThePathAndBracketsTheReceptionWithItsStartAndEnd) {
  corvan::testing::ManualTimeSource time;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  test_support::MuxHarness probe(loopback, time);
  probe.Start();
  test_support::PeerSocket agent(loopback);
  auto sink = std::make_shared<testing::RecordingFragmentSink>();
  BlockEnv env;
  env.clock = std::make_shared<MonoClock>(time);
  env.sink = sink;
  // The aliasing constructor with an empty owner gives a pointer that never deletes the
  // multiplexer. `probe` owns it and must outlive the dialer and the pool, hence its earlier
  // declaration.
  env.udp = std::shared_ptr<UdpMux>(std::shared_ptr<void>(), &probe.mux);
  env.peer_address = loopback;
  env.sessions = [session = probe.session] { return session; };
  auto dialer = std::make_shared<TrainDialer>(env, TrainSpec("{}", agent.Endpoint().port()));
  corvan::core::IoPool pool(2);
  pool.Run();
  // Manual time stands still until Advance, so the dialer's start and the timestamps in its
  // opening packets must equal this value exactly.
  const std::int64_t start = env.clock->NowUs();
  auto running = RunningBlock::Start(pool.GetExecutor(), dialer, "train");

  // Three 64-byte opening packets, numbered 0 to 2, signed with the session's key.
  protocol::SessionMac mac(probe.session->key);
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    const auto received = agent.Receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->first.size(), 64u);
    // Opening packets must leave from the multiplexer's own port, because that is where the train
    // is received.
    EXPECT_EQ(received->second.port(), probe.mux.BoundPorts().front());
    UdpPacketHeader header;
    ASSERT_TRUE(UdpPacket::TryParse(received->first, header));
    EXPECT_TRUE(UdpPacket::Verify(received->first, mac));
    EXPECT_EQ(header,
              (UdpPacketHeader{UdpPacket::kTypeTrain, probe.session->id, kStream, seq, start}));
  }
  EXPECT_EQ(dialer->StartTs(), start);
  // There is no wait here, so the stream must be registered by the time the opening packets have
  // arrived.
  ASSERT_TRUE(probe.mux.IsRegistered(kStream));

  // Train packets from the agent are recorded.
  for (std::uint32_t seq : {0u, 2u}) {
    agent.SendTo(
        probe.Target(loopback),
        test_support::MakePacket(1250, {UdpPacket::kTypeTrain, probe.session->id, kStream, seq, 1},
                                 *probe.session));
  }
  // These packets cross a socket and another thread. Without this wait the flush could run before
  // both are recorded.
  ASSERT_TRUE(test_support::WaitUntil([&] { return dialer->Pkt().Build(0, 10, true).count == 2; }));

  // A final flush before the stop ends the train now.
  time.Advance(3s);
  EXPECT_EQ(dialer->Flush(FlushMode::kFinal, 3), 1);
  EXPECT_THAT(sink->Fragments().at(0).Column("step", "start_ts"), ElementsAre(start));
  EXPECT_THAT(sink->Fragments().at(0).Column("step", "end_ts"), ElementsAre(start + 3'000'000));
  EXPECT_EQ(sink->Fragments().at(0).duration_ms, 3000);
  EXPECT_THAT(sink->Fragments().at(0).Column("pkt", "seq"), ElementsAre(0, 2));
  // The flush used the current time as the end without storing it, so the stop can still set the
  // real one.
  EXPECT_EQ(dialer->EndTs(), 0);

  time.Advance(1s);
  corvan::core::Spawn(pool.GetExecutor(), running->StopAsync()).Get();
  // Stopping fixes the end at 3 s + 1 s after the start and also removes the stream from the
  // multiplexer.
  EXPECT_EQ(dialer->EndTs(), start + 4'000'000);
  EXPECT_FALSE(probe.mux.IsRegistered(kStream));
  time.Advance(1s);
  dialer->Flush(FlushMode::kFinal, 3);
  // The flush came 5 s after the start, but the stored end wins, giving 4000 ms. A second final
  // flush ships again, hence index 1.
  EXPECT_EQ(sink->Fragments().at(1).duration_ms, 4000);
}

}  // namespace
}  // namespace tessal::measurement

namespace tessal::measurement {
namespace {

TEST(TrainDialerOnLoopbackTest, OpeningPacketsThatCannotLeaveAreLoggedOncePerCause) {
  corvan::testing::ManualTimeSource time;
  // An IPv4 socket cannot reach the IPv6 peer: every opening packet fails alike.
  test_support::MuxHarness probe(asio::ip::make_address("127.0.0.1"), time);
  probe.Start();
  auto log = std::make_shared<corvan::testing::RecordingLog>();
  BlockEnv env;
  env.clock = std::make_shared<MonoClock>(time);
  env.log = log;
  env.sink = std::make_shared<testing::RecordingFragmentSink>();
  env.udp = std::shared_ptr<UdpMux>(std::shared_ptr<void>(), &probe.mux);
  env.peer_address = asio::ip::make_address("::1");
  env.sessions = [session = probe.session] { return session; };
  auto dialer = std::make_shared<TrainDialer>(env, TrainSpec("{}", 7443));
  corvan::core::IoPool pool(2);
  pool.Run();
  auto running = RunningBlock::Start(pool.GetExecutor(), dialer, "train");
  // Stopping earlier could cut the opening short, before a send had failed and been logged.
  time.WaitForPending(1);  // past the opening, listening
  corvan::core::Spawn(pool.GetExecutor(), running->StopAsync()).Get();
  const auto warnings = log->WithMessage("udp send failed");
  // Several sends fail for the same cause but leave a single warning, so an unreachable peer does
  // not flood the log.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Field("kind"), "udp_train");
  // Checks only that an error is given, since its text depends on the platform.
  EXPECT_TRUE(warnings[0].Field("err").has_value());
  // Failed sends must not count as packets sent.
  EXPECT_EQ(probe.counters.packets_out.load(), 0);
}

}  // namespace
}  // namespace tessal::measurement
