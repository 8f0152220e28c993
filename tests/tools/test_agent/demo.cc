/*
 * Prints chunks as single lines and drives the demo against each session in turn. RunDemo waits
 * for the next session and hands it to DemoSession, which sets the line task and then starts and
 * ends one phase per served kind. Output from here and from the chunk callback in main shares the
 * print mutex, and the stopping flag is polled so that the demo thread can be joined soon.
 */
#include "demo.h"

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace tessal::test_agent {

std::string DescribeChunk(const Chunk& chunk) {
  std::string line = "chunk kind=" + chunk.Kind();
  if (auto task = chunk.TaskId()) line += " task=" + *task;
  if (auto test = chunk.TestId()) line += " test=" + *test;
  if (auto phase = chunk.Phase()) line += " phase=" + std::to_string(*phase);
  line += " rows=" + std::to_string(chunk.Rows());
  // Round trip and loss are added only for chunks that have this column.
  if (chunk.Column("t4") != nullptr) {
    const EchoFigures echo = EchoFiguresOf(chunk);
    if (echo.median_rtt_us) line += " rtt_median_us=" + std::to_string(*echo.median_rtt_us);
    const std::int64_t all = echo.answered + echo.lost;
    char loss[32];
    // 100.0 comes first so that the division is done in floating point: 1 lost and 3 answered give
    // 25.0%. With no echoes at all it prints 0.0% instead of dividing by zero.
    std::snprintf(loss, sizeof loss, "%.1f%%", all == 0 ? 0.0 : 100.0 * echo.lost / all);
    line += " loss=" + std::string(loss);
  }
  if (!chunk.problem.empty()) line += " problem=\"" + chunk.problem + "\"";
  return line;
}

namespace {

void Say(std::mutex& print, const std::string& line) {
  std::lock_guard lock(print);
  std::cout << line << std::endl;
}

// Sleeps in short steps so a stop is seen quickly; false once stopping.
bool Pause(const std::atomic<bool>& stopping, std::chrono::milliseconds length) {
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stopping;
}

// An error takes precedence over a value, and a result with neither prints as null.
std::string Text(const AgentSession::JsonResult& result) {
  if (result.error) return "error " + result.error->ToString();
  return result.value ? boost::json::serialize(*result.value) : "null";
}

void DemoSession(AgentSession& session, const std::atomic<bool>& stopping, std::mutex& print) {
  Say(print, "session up: probe " + session.ProbeId() + " session " + session.SessionIdHex());
  boost::json::object task;
  task["id"] = "echo-1";
  task["kind"] = "udp_echo";
  task["params"] = boost::json::object{{"rate_hz", 20}};
  task["stream_id"] = 1;
  boost::json::object set;
  set["version"] = 1;
  set["tasks"] = boost::json::array{task};
  Say(print, "line task set: " + Text(session.SyncLineTasks(1, set)));

  // Phases use streams from 101 upwards, clear of stream 1, which the line task holds.
  std::uint32_t stream = 100;
  int test = 0;
  for (const std::string& kind : ServedKinds()) {
    if (stopping || session.Closed()) return;
    protocol::TestPhaseStartParams start;
    start.test_id = protocol::TestId("demo-" + std::to_string(++test));
    start.phase = 1;
    start.kind = kind;
    start.params = DemoPhaseParams(kind);
    start.stream_id = ++stream;
    start.duration_seconds = 3;
    Say(print, "phase " + kind + ": " + Text(session.StartPhase(start)));
    // Waits as long as the phase lasts. A stop during the wait returns without sending EndPhase.
    if (!Pause(stopping, std::chrono::seconds(3))) return;
    protocol::TestPhaseEndParams end;
    end.test_id = start.test_id;
    end.phase = 1;
    end.stream_id = start.stream_id;
    Say(print, "phase " + kind + " end: " + Text(session.EndPhase(end)));
  }
}

}  // namespace

void RunDemo(TestAgent& agent, const std::atomic<bool>& stopping, std::mutex& print) {
  // Number of sessions already handled, which tells WaitForSession which one is next. The 200 ms
  // limit brings the loop back to check stopping when no probe connects.
  std::size_t seen = 0;
  while (!stopping) {
    std::shared_ptr<AgentSession> session =
        agent.WaitForSession(seen, std::chrono::milliseconds(200));
    if (!session) continue;
    ++seen;
    DemoSession(*session, stopping, print);
  }
}

}  // namespace tessal::test_agent
