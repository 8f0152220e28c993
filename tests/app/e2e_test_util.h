// What the end-to-end tests share: a scratch configuration directory with a probe.json naming
// the test agents, one pool for the agents, and the probe running as a child process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvan/core/io_pool.h"
#include "probe_process.h"
#include "tessal/probe/probe_test_util.h"
#include "test_agent.h"

namespace tessal::app::testing {

namespace ta = tessal::test_agent;

class ProbeE2eTest : public ::testing::Test {
 protected:
  ProbeE2eTest() { pool_.Run(); }
  ~ProbeE2eTest() override {
    probe_.reset();
    agents_.clear();
    pool_.Stop();
    pool_.Join();
  }

  // A started agent that accepts this test's probe (its key is set when probe.json is written).
  ta::TestAgent& AddAgent(const std::string& id, const std::string& address = "127.0.0.1") {
    ta::AgentOptions options;
    options.agent_id = id;
    options.address = boost::asio::ip::make_address(address);
    return AddAgent(std::move(options));
  }
  ta::TestAgent& AddAgent(ta::AgentOptions options) {
    options.probe_id = kProbeId;
    agents_.push_back(std::make_unique<ta::TestAgent>(pool_, std::move(options)));
    agents_.back()->Start();
    return *agents_.back();
  }

  // Writes probe.json with `bootstrap` and tells every agent the probe's key.
  void WriteConfig(const std::vector<protocol::AgentEndpoint>& bootstrap,
                   const std::string& extra_members = "") {
    const auto spki = ta::WriteProbeJson(Config(), kProbeId, bootstrap, extra_members);
    for (auto& agent : agents_) agent->SetProbe(kProbeId, spki);
  }

  std::string Config() const { return dir_.File("probe.json"); }

  ProbeProcess& StartProbe(const std::string& program = TESSAL_PROBE_PATH) {
    probe_ = std::make_unique<ProbeProcess>(std::vector<std::string>{"--config", Config()}, "",
                                            nullptr, program);
    return *probe_;
  }

  // SIGTERM once the stop handlers are in place, then the exit code within the stop bounds.
  void StopProbeCleanly() {
    ASSERT_TRUE(probe_->WaitForStopHandlers()) << probe_->Log();
    TerminateProbeCleanly();
  }
  // The same, for a test that already knows the handlers are in place.
  void TerminateProbeCleanly() {
    probe_->Signal(SIGTERM);
    const auto exit_code = probe_->WaitForExit();
    ASSERT_TRUE(exit_code.has_value()) << probe_->Log();
    EXPECT_EQ(*exit_code, 0) << probe_->Log();
    // Under a sanitizer the probe reports its findings on standard error.
    EXPECT_TRUE(probe_->LinesWith("Sanitizer").empty()) << probe_->Log();
  }

  static constexpr char kProbeId[] = "probe-e2e";
  corvan::core::IoPool pool_{4};
  tessal::probe::testing::ScratchDir dir_;
  std::vector<std::unique_ptr<ta::TestAgent>> agents_;
  std::unique_ptr<ProbeProcess> probe_;
};

}  // namespace tessal::app::testing
