// The soak the test agent program runs: the real probe against this agent for a chosen time,
// 16 udp_echo line tasks at 200 Hz on every session, the connection dropped by the agent every
// few seconds, and one line per minute of what the probe costs and what it delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "test_agent.h"

namespace tessal::test_agent {

struct SoakOptions {
  std::string probe_binary;
  std::string probe_json;  // written by the caller with this agent as the bootstrap agent
  std::chrono::minutes length{10};
  std::chrono::seconds drop_every{15};
  int line_tasks = 16;
  int rate_hz = 200;
};

// Runs the soak; prints "minute=N rss_kib=... anon_kib=... fds=... threads=... chunks_acked=...
// echo_loss=... seq_gaps=... sessions=..." each minute and, first, the probe's RSS when idle with
// one agent connected. Returns 0 when the probe stopped cleanly at the end.
int RunSoak(TestAgent& agent, const SoakOptions& options, const std::atomic<bool>& stopping);

}  // namespace tessal::test_agent
