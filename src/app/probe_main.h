// The probe's start-up and stop as one function: the console log first, then the crypto
// self-check, then probe.json (from --config), the supervisor, and the process shell around the
// supervisor's run until a stop signal ends it. Every failure before the run is one error line
// "startup failed" and exit code 1; an orderly stop exits with 0. The entry point passes the
// engine's catalogue of kinds; a test build of the probe may pass a table of its own.
#pragma once

#include "tessal/measurement/block_catalog.h"

namespace tessal::app {

int ProbeMain(int argc, char** argv, const measurement::BlockTable& kinds);

}  // namespace tessal::app
