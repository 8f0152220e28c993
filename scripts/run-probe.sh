#!/usr/bin/env bash
# run-probe.sh --config PATH: installs what is missing, builds the probe and runs it in the
# foreground against the agents that PATH names, until SIGTERM, SIGINT, SIGQUIT or SIGHUP.
#
# run-probe.sh (no arguments): a loopback demo. It builds the probe and the test agent, makes a
# fresh probe key in a temporary directory, starts the test agent (which makes its TLS certificate
# and writes the probe.json that names it), then the probe. The agent sets a line task set with
# one udp_echo task and runs one phase of every kind the probe serves, printing one line per
# chunk it receives, until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

if [ $# -gt 0 ]; then
  scripts/build.sh release tessal-probe
  exec build/release/src/app/tessal-probe "$@"
fi

scripts/build.sh debug tessal-probe tessal-test-agent
probe=build/debug/src/app/tessal-probe
agent=build/debug/tests/tools/test_agent/tessal-test-agent
dir="$(mktemp -d)"
agent_pid=""
probe_pid=""
stop() {
  if [ -n "$probe_pid" ]; then kill -TERM "$probe_pid" 2>/dev/null || true; wait "$probe_pid" || true; fi
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" || true; fi
  echo "probe log: $dir/probe.log"
}
trap 'stop; exit 0' INT TERM

"$agent" --probe-json "$dir/probe.json" --create --demo &
agent_pid=$!
for _ in $(seq 1 100); do [ -s "$dir/probe.json" ] && break; sleep 0.1; done
"$probe" --config "$dir/probe.json" 2>"$dir/probe.log" &
probe_pid=$!
wait "$agent_pid"
