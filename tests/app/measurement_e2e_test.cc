// The probe binary measuring against the test agent on loopback: line tasks whose chunks the
// agent reads and acknowledges, their replacement and removal, refusals, a phase of every kind
// the catalogue serves, aborts, and stops while measurements run.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>

#include "e2e_test_util.h"

namespace tessal::app::testing {
namespace {

// Five seconds is well above the two-second tolerance used below, so an offset of 0 cannot pass
// for a measured one.
constexpr std::int64_t kClockShiftUs = 5'000'000;

// Only the rate is given as a parameter, so every other one takes the probe's default, such as the
// packet size of 64 that a test below expects.
boost::json::object EchoTask(const std::string& id, std::uint32_t stream, int rate_hz) {
  boost::json::object task;
  task["id"] = id;
  task["kind"] = "udp_echo";
  task["params"] = boost::json::object{{"rate_hz", rate_hz}};
  task["stream_id"] = stream;
  return task;
}

// The version stands inside the document as well as in the sync call, and the tests pass the same
// number to both.
boost::json::value TaskSet(std::int64_t version, const std::vector<boost::json::object>& tasks) {
  boost::json::array list;
  for (const auto& task : tasks) list.push_back(task);
  return boost::json::object{{"version", version}, {"tasks", std::move(list)}};
}

// Folds a failed call and the list of rejected tasks into one string, so a single comparison
// covers both: "[]" means that the call succeeded and no task was rejected.
std::string Rejected(const ta::AgentSession::JsonResult& result) {
  if (result.error) return "error " + result.error->ToString();
  return boost::json::serialize(result.value->as_object().at("rejected"));
}

// Chunks are only appended during a test, so passing an earlier chunk count as `from` limits the
// result to what arrived after that moment.
std::size_t CountFor(const std::vector<ta::Chunk>& chunks, const std::string& task,
                     std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < chunks.size(); ++i) n += chunks[i].TaskId() == task;
  return n;
}

class MeasurementE2eTest : public ProbeE2eTest {
 protected:
  // Adds the agent, writes the configuration and starts the probe, in that order: the
  // configuration needs the agent's endpoint, and the agent needs the probe's key before the probe
  // connects. The result can be null, because a fatal assertion is not possible in a function that
  // returns a value, so each test asserts it again.
  std::shared_ptr<ta::AgentSession> Connect(const std::string& address = "127.0.0.1") {
    ta::AgentOptions options;
    options.agent_id = "agent-1";
    options.address = boost::asio::ip::make_address(address);
    options.clock_shift_us = kClockShiftUs;
    ta::TestAgent& agent = AddAgent(std::move(options));
    WriteConfig({agent.Endpoint()});
    StartProbe();
    auto session = agent.WaitForSession();
    EXPECT_NE(session, nullptr) << probe_->Log();
    return session;
  }
};

// Follows one session through three task sets: two tasks start, one changes its rate on the same
// stream id, then that one is removed.
TEST_F(MeasurementE2eTest, LineTasksShipAcknowledgedChunksAndFollowTheirSet) {
  const auto session = Connect();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Rejected(session->SyncLineTasks(
                1, TaskSet(1, {EchoTask("echo-a", 1, 50), EchoTask("echo-b", 2, 20)}))),
            "[]");
  // Both tasks must have shipped before the loop below, or it could pass without having looked at
  // one of them.
  ASSERT_TRUE(session->WaitForChunks([](const std::vector<ta::Chunk>& chunks) {
    return CountFor(chunks, "echo-a") > 0 && CountFor(chunks, "echo-b") > 0;
  })) << probe_->Log();

  std::set<std::string> ids;
  for (const ta::Chunk& chunk : session->Chunks()) {
    EXPECT_EQ(chunk.problem, "") << chunk.frame_id_text;
    // The insertion fails for an id already seen, so a chunk that arrives twice or a reused id is
    // caught.
    EXPECT_TRUE(ids.insert(chunk.frame_id_text).second);
    const auto& header = chunk.Header();
    EXPECT_EQ(chunk.Kind(), "udp_echo");
    // Chunks of a line task carry a task id and neither test id nor phase; for chunks of a test
    // phase it is the other way round.
    EXPECT_FALSE(chunk.TestId().has_value());
    EXPECT_FALSE(chunk.Phase().has_value());
    EXPECT_EQ(header.at("port").as_int64(), session->DataPort());
    const auto& params = header.at("params").as_object();
    EXPECT_EQ(params.at("rate_hz").as_int64(), chunk.TaskId() == "echo-a" ? 50 : 20);
    EXPECT_EQ(params.at("size").as_int64(), 64);
    EXPECT_GE(header.at("duration_ms").as_int64(), 1);
    const std::int64_t offset = header.at("clock").as_object().at("probe_offset_us").as_int64();
    // The agent's clock is shifted by 5,000,000 microseconds and both processes share one machine,
    // so an offset from 3,000,000 to 7,000,000 is accepted.
    EXPECT_NEAR(static_cast<double>(offset), static_cast<double>(kClockShiftUs), 2e6);
    EXPECT_GT(chunk.Rows(), 0);
    const ta::EchoFigures echo = ta::EchoFiguresOf(chunk);
    EXPECT_EQ(echo.lost, 0) << chunk.frame_id_text;
  }

  // Replacing a task on its stream id: the new block still receives its replies.
  const std::size_t before_change = session->Chunks().size();
  // The task keeps its id and stream, so the rate in the chunk header is the only thing that tells
  // the new block from the old: 40 instead of 50.
  EXPECT_EQ(Rejected(session->SyncLineTasks(
                2, TaskSet(2, {EchoTask("echo-a", 1, 40), EchoTask("echo-b", 2, 20)}))),
            "[]");
  ASSERT_TRUE(session->WaitForChunks([&](const std::vector<ta::Chunk>& chunks) {
    for (std::size_t i = before_change; i < chunks.size(); ++i) {
      if (chunks[i].TaskId() == "echo-a" &&
          chunks[i].Header().at("params").as_object().at("rate_hz").as_int64() == 40) {
        return true;
      }
    }
    return false;
  })) << probe_->Log();
  for (const ta::Chunk& chunk : session->Chunks()) {
    if (chunk.Header().at("params").as_object().at("rate_hz").as_int64() == 40) {
      // No loss alone could also mean that nothing was sent, so answered packets are required as
      // well.
      EXPECT_EQ(ta::EchoFiguresOf(chunk).lost, 0);
      EXPECT_GT(ta::EchoFiguresOf(chunk).answered, 0);
    }
  }

  // Removing a task: it is flushed once more as it stops, and the next maintenance tick, which
  // flushes every running task in order, ships only the other.
  const std::size_t before_removal = session->Chunks().size();
  EXPECT_EQ(Rejected(session->SyncLineTasks(3, TaskSet(3, {EchoTask("echo-b", 2, 20)}))), "[]");
  ASSERT_TRUE(session->WaitForChunks([&](const std::vector<ta::Chunk>& chunks) {
    return CountFor(chunks, "echo-b", before_removal) >= 1;
  })) << probe_->Log();
  EXPECT_LE(CountFor(session->Chunks(), "echo-a", before_removal), 1u);
  StopProbeCleanly();
}

// One call mixes refused and acceptable tasks. A refusal does not fail the set: the reply lists
// just the refused tasks, in the order of the set, each with its reason.
TEST_F(MeasurementE2eTest, RefusedLineTasks) {
  const auto session = Connect();
  ASSERT_NE(session, nullptr);
  boost::json::object icmp = EchoTask("icmp", 1, 1);
  icmp["kind"] = "icmp_echo";
  boost::json::object unknown = EchoTask("warp", 2, 1);
  unknown["kind"] = "warp_drive";
  boost::json::object bad_param = EchoTask("bad", 3, 1);
  bad_param["params"] = boost::json::object{{"colour", "red"}};
  boost::json::object bad_port = EchoTask("port", 4, 1);
  // Ports end at 65535.
  bad_port["port"] = 70000;
  boost::json::object fast_train = EchoTask("train", 5, 1);
  fast_train["kind"] = "udp_train";
  fast_train["params"] = boost::json::object{{"mbps", 500}};
  std::vector<boost::json::object> tasks = {icmp, unknown, bad_param, bad_port, fast_train};
  // These are t0 to t16 on streams 10 to 26. Only t16 is over the budget, so sixteen tasks fit and
  // the five refused before them use up no place: of 22 tasks sent, 16 are accepted.
  for (int i = 0; i < 17; ++i) tasks.push_back(EchoTask("t" + std::to_string(i), 10 + i, 1));
  const std::string rejected = Rejected(session->SyncLineTasks(1, TaskSet(1, tasks)));
  EXPECT_EQ(
      rejected,
      R"([{"id":"icmp","reason":"unsupported"},{"id":"warp","reason":"unsupported"},)"
      R"({"id":"bad","reason":"invalid_params"},{"id":"port","reason":"invalid_params"},)"
      R"({"id":"train","reason":"budget_exceeded"},{"id":"t16","reason":"budget_exceeded"}])");
  StopProbeCleanly();
}

// Runs the served kinds one after another on a single session, each with its own test id and
// stream, then covers an abort and refused starts.
TEST_F(MeasurementE2eTest, APhaseOfEveryKindAndAnAbort) {
  const auto session = Connect();
  ASSERT_NE(session, nullptr);
  std::uint32_t stream = 100;
  int test = 0;
  for (const std::string& kind : ta::ServedKinds()) {
    SCOPED_TRACE(kind);
    protocol::TestPhaseStartParams start;
    // The counters are raised before use, so the first kind runs as test-1 on stream 101.
    start.test_id = protocol::TestId("test-" + std::to_string(++test));
    start.phase = 3;
    start.kind = kind;
    start.params = ta::DemoPhaseParams(kind);
    start.stream_id = ++stream;
    auto started = session->StartPhase(start);
    ASSERT_FALSE(started.error.has_value()) << started.error->ToString();
    ASSERT_EQ(boost::json::serialize(*started.value), R"({"accepted":true})") << probe_->Log();
    // Ending the phase before any traffic could leave it with nothing to ship, while at least one
    // fragment is expected below.
    ASSERT_TRUE(session->WaitForPhaseTraffic(start.stream_id)) << probe_->Log();

    protocol::TestPhaseEndParams end;
    end.test_id = start.test_id;
    end.phase = 3;
    end.stream_id = start.stream_id;
    auto ended = session->EndPhase(end);
    ASSERT_FALSE(ended.error.has_value()) << ended.error->ToString();
    // The reply says how many chunks the phase produced, but those may still be on their way, so
    // the test waits until that many with this test id have arrived.
    const std::int64_t fragments = ended.value->as_object().at("fragments").as_int64();
    EXPECT_GE(fragments, 1);
    const std::string test_id = start.test_id.ToString();
    ASSERT_TRUE(session->WaitForChunks([&](const std::vector<ta::Chunk>& chunks) {
      std::int64_t n = 0;
      for (const auto& chunk : chunks) n += chunk.TestId() == test_id;
      return n >= fragments;
    })) << probe_->Log();
    for (const auto& chunk : session->Chunks()) {
      // The session's list still holds the chunks of the kinds tested before, which would fail the
      // comparisons below.
      if (chunk.TestId() != test_id) continue;
      EXPECT_EQ(chunk.problem, "");
      EXPECT_EQ(chunk.Kind(), kind);
      EXPECT_EQ(chunk.Phase(), 3);
      EXPECT_FALSE(chunk.TaskId().has_value());
      EXPECT_EQ(chunk.Header().at("port").as_int64(), session->PortFor(kind));
    }
  }

  // A second phase on a running stream is refused; an abort ships nothing and ends the phase.
  protocol::TestPhaseStartParams start;
  start.test_id = protocol::TestId("aborted");
  start.phase = 1;
  start.kind = "udp_echo";
  start.params = ta::DemoPhaseParams("udp_echo");
  start.stream_id = 500;
  ASSERT_EQ(boost::json::serialize(*session->StartPhase(start).value), R"({"accepted":true})");
  protocol::TestPhaseStartParams again = start;
  // Only the test id differs, so the refusal comes from the stream id already being in use.
  again.test_id = protocol::TestId("other");
  EXPECT_EQ(boost::json::serialize(*session->StartPhase(again).value), R"({"accepted":false})");
  // Traffic on the stream shows that the abort hits a phase that is really running.
  ASSERT_TRUE(session->WaitForPhaseTraffic(500));
  session->Abort("aborted");
  protocol::TestPhaseEndParams end;
  end.test_id = start.test_id;
  end.stream_id = 500;
  // The abort brings no result of its own. Ending the same phase afterwards confirms it: 0
  // fragments, where the phases above gave at least 1.
  EXPECT_EQ(boost::json::serialize(*session->EndPhase(end).value), R"({"fragments":0})");
  for (const auto& chunk : session->Chunks()) EXPECT_NE(chunk.TestId(), "aborted");

  // Refused phases.
  protocol::TestPhaseStartParams train = start;
  // The copy keeps the test id and phase of the aborted run and takes a stream that no phase has
  // used.
  train.kind = "udp_train";
  train.stream_id = 600;
  train.params = boost::json::parse(R"({"mbps":100,"size":500})").as_object();
  EXPECT_EQ(boost::json::serialize(*session->StartPhase(train).value), R"({"accepted":false})");
  train.params = boost::json::parse(R"({"direction":"fwd","mbps":1,"size":1000})").as_object();
  EXPECT_EQ(boost::json::serialize(*session->StartPhase(train).value), R"({"accepted":false})");
  train.params = boost::json::parse(R"({"size":1000})").as_object();
  // Without mbps the start fails with an error, unlike the two sets above, which are answered with
  // accepted false.
  auto no_rate = session->StartPhase(train);
  ASSERT_TRUE(no_rate.error.has_value());
  EXPECT_EQ(no_rate.error->code.ToString(), "corvan_internal");
  StopProbeCleanly();
}

// Covers a UDP and a TCP kind, since the measurement traffic has to reach the agent's IPv6 address
// just as the control session does.
TEST_F(MeasurementE2eTest, PhasesOverIpv6Loopback) {
  const auto session = Connect("::1");
  ASSERT_NE(session, nullptr);
  std::uint32_t stream = 10;
  for (const char* kind : {"udp_echo", "tcp_echo"}) {
    SCOPED_TRACE(kind);
    protocol::TestPhaseStartParams start;
    start.test_id = protocol::TestId(std::string("v6-") + kind);
    start.kind = kind;
    start.params = ta::DemoPhaseParams(kind);
    start.stream_id = ++stream;
    ASSERT_EQ(boost::json::serialize(*session->StartPhase(start).value), R"({"accepted":true})");
    ASSERT_TRUE(session->WaitForPhaseTraffic(stream)) << probe_->Log();
    protocol::TestPhaseEndParams end;
    end.test_id = start.test_id;
    end.stream_id = stream;
    // The phase ends as soon as its first traffic is seen, so its results fit in exactly one
    // fragment.
    EXPECT_EQ(boost::json::serialize(*session->EndPhase(end).value), R"({"fragments":1})");
    const std::string test_id = start.test_id.ToString();
    ASSERT_TRUE(session->WaitForChunks([&](const std::vector<ta::Chunk>& chunks) {
      for (const auto& chunk : chunks) {
        // With a single fragment, the first chunk of this test decides: it must have rows and no
        // problem.
        if (chunk.TestId() == test_id) return chunk.Rows() > 0 && chunk.problem.empty();
      }
      return false;
    }));
  }
  StopProbeCleanly();
}

// A line task and a test phase are both active when the stop arrives, and neither is ended first.
// The probe must still exit with 0 in time and close the session.
TEST_F(MeasurementE2eTest, AStopWhileMeasuringEndsWithZero) {
  const auto session = Connect();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Rejected(session->SyncLineTasks(1, TaskSet(1, {EchoTask("echo-a", 1, 200)}))), "[]");
  protocol::TestPhaseStartParams start;
  start.test_id = protocol::TestId("running");
  start.kind = "udp_echo";
  start.params = ta::DemoPhaseParams("udp_echo");
  start.stream_id = 7;
  ASSERT_EQ(boost::json::serialize(*session->StartPhase(start).value), R"({"accepted":true})");
  // Waiting for traffic makes sure that the stop interrupts a phase already sending, not one still
  // being set up.
  ASSERT_TRUE(session->WaitForPhaseTraffic(7));
  StopProbeCleanly();
  EXPECT_TRUE(session->WaitClosed());
}

}  // namespace
}  // namespace tessal::app::testing
