// The probe's stop while blocks overrun their stop bound: the connection's stop gives up on them
// (and the supervisor on the connection), yet the process ends only after they have, and nothing
// they use is gone before (the sanitizer builds check the memory).
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "e2e_test_util.h"

namespace tessal::app::testing {
namespace {

TEST_F(ProbeE2eTest, AStopWaitsForBlocksThatOverrunTheirStopBound) {
  ta::TestAgent& agent = AddAgent("agent-1");
  WriteConfig({agent.Endpoint()});
  ProbeProcess& probe = StartProbe(TESSAL_PROBE_OVERRUN_PATH);
  const auto session = agent.WaitForSession();
  ASSERT_NE(session, nullptr) << probe.Log();
  // Three phases: stopped one after another within 5 s each, they hold the connection's stop
  // past the supervisor's 10 s bound.
  for (const std::uint32_t stream : {7u, 8u, 9u}) {
    protocol::TestPhaseStartParams start;
    start.test_id = protocol::TestId("overrun");
    start.kind = "udp_echo";
    start.params = ta::DemoPhaseParams("udp_echo");
    start.stream_id = stream;
    ASSERT_EQ(boost::json::serialize(*session->StartPhase(start).value), R"({"accepted":true})");
  }
  for (const std::uint32_t stream : {7u, 8u, 9u}) ASSERT_TRUE(session->WaitForPhaseTraffic(stream));
  StopProbeCleanly();
  EXPECT_EQ(probe.LinesWith("msg=\"overrun block ended\"").size(), 3u) << probe.Log();
  EXPECT_TRUE(session->WaitClosed());
}

}  // namespace
}  // namespace tessal::app::testing
