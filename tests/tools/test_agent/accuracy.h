// The accuracy testbed's driver: the agent runs the cases a controlling script sends it, one
// test phase each, on the first probe session, and writes every row the probe ships for them,
// so the script can hold them against the path emulator's per-packet truth.
#pragma once

#include <atomic>
#include <iosfwd>
#include <string>

#include "test_agent.h"

namespace tessal::test_agent {

// Reads commands from `commands`, one a line, and answers on `replies`:
//   phase CASE KIND SECONDS PARAMS_JSON  runs one phase of KIND for SECONDS, waits for the
//                                        fragments its end reports, writes their rows, then
//                                        answers "done CASE stream=S fragments=N
//                                        chunks=M"
//                                        (or "failed CASE WHY")
//   quit                                 ends
// It answers "ready" once the probe's session is up (or "failed session" when none comes).
// Each chunk of a case becomes one JSON line of `rows_path`: {"case", "kind", "offset_us",
// "streams": {NAME: {COLUMN: [value or null, ...]}}}, and then one line {"case", "clock_rounds":
// [[probe t0, agent reading], ...]} of every clock round so far. Returns 0 when every case ran.
int RunAccuracy(TestAgent& agent, std::istream& commands, std::ostream& replies,
                const std::string& rows_path, const std::atomic<bool>& stopping);

}  // namespace tessal::test_agent
