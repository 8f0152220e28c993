// The probe as a real process: it stops on each of the four stop signals with the "stopping"
// line and exit code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "probe_process.h"
#include "tessal/probe/probe_test_util.h"
#include "test_agent.h"

namespace {

using tessal::app::testing::ProbeProcess;

TEST(ProcessTest, EachStopSignalEndsTheProbeWithExitCodeZero) {
  tessal::probe::testing::ScratchDir dir;
  const std::string config = dir.File("probe.json");
  tessal::test_agent::WriteProbeJson(config, "probe-1", {});
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signal_number, name] : signals) {
    SCOPED_TRACE(name);
    ProbeProcess probe({"--config", config});
    ASSERT_GT(probe.Pid(), 0);
    // A stop signal sent before its handler is installed would kill the process by default, and
    // WaitForExit would then give no exit code.
    ASSERT_TRUE(probe.WaitForStopHandlers()) << probe.Log();
    probe.Signal(signal_number);
    const auto exit_code = probe.WaitForExit();
    // Read only after WaitForExit, which joins the reader thread once the process has ended, so
    // the last lines are in the log too.
    const std::string log = probe.Log();
    ASSERT_TRUE(exit_code.has_value()) << log;
    EXPECT_EQ(*exit_code, 0) << log;
    EXPECT_NE(log.find(" level=info msg=stopping result=" + std::string(name) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.rfind("ts=", 0), 0u) << log;
  }
}

TEST(ProcessTest, StopSignalsBlockedByTheParentStillStopTheProbe) {
  tessal::probe::testing::ScratchDir dir;
  const std::string config = dir.File("probe.json");
  tessal::test_agent::WriteProbeJson(config, "probe-1", {});
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  // A signal mask survives fork and exec, so the probe starts with SIGTERM and SIGINT blocked.
  // Handlers alone would leave the signal pending for good; the probe has to unblock it as well.
  ProbeProcess probe({"--config", config}, "", &blocked);
  ASSERT_TRUE(probe.WaitForStopHandlers()) << probe.Log();
  probe.Signal(SIGTERM);
  // An empty optional is unequal to 0, so a timeout and a death by signal both fail here.
  EXPECT_EQ(probe.WaitForExit(), 0) << probe.Log();
}

}  // namespace
