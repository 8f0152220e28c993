// The loopback demo the test agent program runs: what it asks of every probe that connects, and
// the line it prints for each chunk.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "test_agent.h"

namespace tessal::test_agent {

// "chunk udp_echo task=echo-1 rows=100 rtt_median_us=85 loss=0.0%": the kind, the scope, the
// rows of the first stream, and for echo kinds the median round trip and the loss.
std::string DescribeChunk(const Chunk& chunk);

// For every session: a line task set with one udp_echo task, then one phase of every kind the
// block catalogue serves, one after another, each a few seconds long. Returns once `stopping`.
void RunDemo(TestAgent& agent, const std::atomic<bool>& stopping, std::mutex& print);

}  // namespace tessal::test_agent
