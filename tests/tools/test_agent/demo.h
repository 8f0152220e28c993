// The loopback demo the test agent program runs: what it asks of every probe that connects, and
// the line it prints for each chunk.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "test_agent.h"

namespace tessal::test_agent {

// One line per chunk, the figures a network engineer looks for first: the kind and the scope,
// then for echo the rows, the round trip's min/median/p95/p99 and the loss; for a train the
// packets, the loss and the spread of the one-way delay (from the agent's send time of each
// packet by sequence number, `train_send_times`, when known); for bulk the Mbit/s of each stream
// and of all; for connect the attempts and the median TCP and TLS times; for hold how long the
// link lived.
std::string DescribeChunk(const Chunk& chunk,
                          std::span<const std::optional<std::int64_t>> train_send_times = {});

// For every session: a line task set with one udp_echo task, then one phase of every kind the
// block catalogue serves, one after another, each a few seconds long. Returns once `stopping`.
void RunDemo(TestAgent& agent, const std::atomic<bool>& stopping, std::mutex& print);

}  // namespace tessal::test_agent
