// The probe binary against an agent that asks for more than a session may run: many train and
// echo phases at once. The probe answers the excess "budget_exceeded", keeps its session, and its
// memory follows what it runs rather than what it was asked for.
#include <gtest/gtest.h>

#include "e2e_test_util.h"
#include "hostile.h"

namespace tessal::app::testing {
namespace {

// The probe's own memory while 40 trains of three million rows each are asked for (2 GiB if
// each took its rows up front). A plain build stays within 64 MiB; the sanitizers' shadow and
// quarantine cost several times the memory the probe itself touches.
// Under an emulator the process is the emulator with its translation cache: no bound is checked.
#if defined(TESSAL_PROBE_EMULATED)
constexpr std::int64_t kMaxAnonKib = -1;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::int64_t kMaxAnonKib = 256 * 1024;
#else
constexpr std::int64_t kMaxAnonKib = 64 * 1024;
#endif

class BudgetE2eTest : public ProbeE2eTest {};

TEST_F(BudgetE2eTest, FortyTrainsAndFortyEchoPhasesRunOnlyWhatTheSessionAllows) {
  ta::TestAgent& agent = AddAgent("agent-1");
  WriteConfig({agent.Endpoint()});
  StartProbe();
  const auto session = agent.WaitForSession();
  ASSERT_NE(session, nullptr) << probe_->Log();

  // Trains of 20,000 packets a second: the first takes the session's whole rate.
  const ta::StageFigures trains = ta::RunHostileStage(
      *session, probe_->Pid(), {ta::HostileKind::Trains, 40, std::chrono::seconds(1), false});
  EXPECT_EQ(trains.accepted, 1) << trains.Line();
  EXPECT_EQ(trains.budget_refusals, 39) << trains.Line();
  EXPECT_EQ(trains.other_refusals, 0) << trains.Line();

  // With the train running, 15 more phases fit in the session's 16.
  const ta::StageFigures echo = ta::RunHostileStage(
      *session, probe_->Pid(), {ta::HostileKind::Echo, 40, std::chrono::seconds(1), true});
  EXPECT_EQ(echo.accepted, 15) << echo.Line();
  EXPECT_EQ(echo.budget_refusals, 25) << echo.Line();
  EXPECT_EQ(echo.other_refusals, 0) << echo.Line();

  for (const ta::StageFigures* stage : {&trains, &echo}) {
    EXPECT_GT(stage->readings, 0);
    if (kMaxAnonKib > 0) {
      EXPECT_LE(stage->peak.anon_kib, kMaxAnonKib) << stage->Line();
    }
    EXPECT_TRUE(stage->session_up) << stage->Line();
  }
  EXPECT_TRUE(probe_->LinesWith("agent session ended").empty()) << probe_->Log();
  StopProbeCleanly();
}

}  // namespace
}  // namespace tessal::app::testing
