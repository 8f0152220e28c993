// An agent that asks the probe for more than it may run at once: stages of many train, bulk and
// echo phases and a set of the largest train line tasks, each in a session of its own, with the
// probe's anonymous memory and descriptors read all the while. The end-to-end tests and the
// test agent program's --hostile mode share it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "test_agent.h"

namespace tessal::test_agent {

// What /proc tells of a process.
struct ProcessFigures {
  std::int64_t rss_kib = 0;
  std::int64_t anon_kib = 0;  // the part of the RSS that is the process's own, not shared files
  std::int64_t threads = 0;
  std::int64_t fds = 0;
};
ProcessFigures FiguresOf(pid_t pid);

enum class HostileKind {
  Trains,      // udp_train phases of 120 s at 20,000 packets a second (100 Mbit/s of 625 B)
  Bulk,        // tcp_bulk phases of 16 streams
  Echo,        // udp_echo phases at 200 Hz
  LineTrains,  // one set of udp_train line tasks, the largest valid trains
};

struct HostileStage {
  HostileKind kind = HostileKind::Trains;
  int count = 0;
  // How long the requests are left running, with readings, before the stage ends them.
  std::chrono::milliseconds hold{5000};
  // Whether the stage ends what it started (else its phases run on into the next stage).
  bool end = true;
};

// What one stage saw.
struct StageFigures {
  std::string name;
  int asked = 0;
  int accepted = 0;
  int budget_refusals = 0;  // refused with "budget_exceeded"
  int other_refusals = 0;   // refused otherwise, or answered with an error
  ProcessFigures peak;      // the highest anon_kib and fds of every reading
  int readings = 0;
  bool session_up = false;  // the probe's session was still up when the stage ended

  // "stage=trains asked=24 accepted=1 budget_exceeded=23 other=0 peak_anon_kib=... peak_fds=...
  // readings=... session_up=1"
  std::string Line() const;
};

// Runs one stage on `session` against the probe process `probe`: sends the requests (the first
// train phase with its listener, so a real train flows; the other trains without one, as an
// agent that only asks), holds them, then aborts the phases or empties the line tasks (unless the
// stage is not to end them). Readings
// of the probe every 100 ms from the first request to the end.
StageFigures RunHostileStage(AgentSession& session, pid_t probe, const HostileStage& stage);

// The mix of the figures: 24 train phases, 40 bulk phases, 40 echo phases, 16 train line tasks.
std::vector<HostileStage> HostileMix(std::chrono::milliseconds hold);

// Starts `probe_binary --config probe_json` with its descriptor limit at `fd_limit` (standard
// error to probe_json + ".log"), runs every stage of `stages` in a session of its own, and prints
// one line per stage and a last line "probe_alive=...". Returns 0 when the probe stayed alive,
// every session stayed up and every reading kept within `max_anon_kib` and `max_fds`.
int RunHostile(TestAgent& agent, const std::string& probe_binary, const std::string& probe_json,
               int fd_limit, const std::vector<HostileStage>& stages, std::int64_t max_anon_kib,
               std::int64_t max_fds);

}  // namespace tessal::test_agent
