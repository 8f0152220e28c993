// The Windows probe end to end: probe.exe, started under wine through the launcher the build
// generates, against the Linux test agent on loopback. A handshake, a UDP echo phase and a TCP
// bulk phase whose chunks the agent reads and acknowledges, and a stop by Ctrl-C (wine turns the
// SIGINT it is sent into the console's CTRL_C_EVENT).
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <csignal>
#include <string>

#include "e2e_test_util.h"

namespace tessal::app::testing {
namespace {

class WindowsProbeTest : public ProbeE2eTest {
 protected:
  // One phase of `kind` on `stream`: accepted, traffic seen by the agent, ended with at least one
  // fragment, and every fragment arrived whole with rows.
  void RunPhase(ta::AgentSession& session, const std::string& kind, std::uint32_t stream) {
    SCOPED_TRACE(kind);
    protocol::TestPhaseStartParams start;
    start.test_id = protocol::TestId("windows-" + kind);
    start.phase = 1;
    start.kind = kind;
    start.params = ta::DemoPhaseParams(kind);
    start.stream_id = stream;
    const auto started = session.StartPhase(start);
    ASSERT_FALSE(started.error.has_value()) << started.error->ToString();
    ASSERT_EQ(boost::json::serialize(*started.value), R"({"accepted":true})") << probe_->Log();
    ASSERT_TRUE(session.WaitForPhaseTraffic(stream)) << probe_->Log();

    protocol::TestPhaseEndParams end;
    end.test_id = start.test_id;
    end.phase = 1;
    end.stream_id = stream;
    const auto ended = session.EndPhase(end);
    ASSERT_FALSE(ended.error.has_value()) << ended.error->ToString();
    const std::int64_t fragments = ended.value->as_object().at("fragments").as_int64();
    EXPECT_GE(fragments, 1);
    const std::string test_id = start.test_id.ToString();
    ASSERT_TRUE(session.WaitForChunks([&](const std::vector<ta::Chunk>& chunks) {
      std::int64_t n = 0;
      for (const auto& chunk : chunks) n += chunk.TestId() == test_id;
      return n >= fragments;
    })) << probe_->Log();
    std::int64_t rows = 0;
    for (const auto& chunk : session.Chunks()) {
      if (chunk.TestId() != test_id) continue;
      EXPECT_EQ(chunk.problem, "");
      EXPECT_EQ(chunk.Kind(), kind);
      rows += chunk.Rows();
    }
    EXPECT_GT(rows, 0);
  }
};

TEST_F(WindowsProbeTest, HandshakeEchoAndBulkPhasesAndAStopByCtrlC) {
  ta::AgentOptions options;
  options.agent_id = "agent-1";
  options.address = boost::asio::ip::make_address("127.0.0.1");
  ta::TestAgent& agent = AddAgent(std::move(options));
  WriteConfig({agent.Endpoint()});
  StartProbe();
  const auto session = agent.WaitForSession();
  ASSERT_NE(session, nullptr) << probe_->Log();
  EXPECT_TRUE(probe_->WaitForLines("msg=\"agent session up\"")) << probe_->Log();

  RunPhase(*session, "udp_echo", 11);
  RunPhase(*session, "tcp_bulk", 12);

  ASSERT_TRUE(probe_->WaitForStopHandlers()) << probe_->Log();
  probe_->Signal(SIGINT);
  const auto exit_code = probe_->WaitForExit();
  ASSERT_TRUE(exit_code.has_value()) << probe_->Log();
  EXPECT_EQ(*exit_code, 0) << probe_->Log();
  const auto stopping = probe_->LinesWith(" msg=stopping ");
  ASSERT_EQ(stopping.size(), 1u) << probe_->Log();
  EXPECT_NE(stopping[0].find("result=SIGINT"), std::string::npos) << stopping[0];
  EXPECT_TRUE(session->WaitClosed());
}

}  // namespace
}  // namespace tessal::app::testing
