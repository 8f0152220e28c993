#!/usr/bin/env bash
# run-probe.sh --config PATH: installs what building the probe needs (no test tools), builds the
# probe once (a release build in build/release) and runs it in the foreground against the agents
# that PATH names, until SIGTERM, SIGINT, SIGQUIT or SIGHUP.
#
# run-probe.sh (no arguments): a loopback demo. It builds the probe and the test agent (release,
# once), makes a fresh probe key in a temporary directory only its user can read, starts the
# test agent (which makes its TLS certificate and writes the probe.json that names it), then the
# probe. The agent sets a line task set with one udp_echo task and runs one phase of every kind
# the probe serves, printing one line of figures per chunk it receives, until Ctrl-C. The
# temporary directory goes when the demo ends.
#
# A binary already built is used as it is: remove build/release to build again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build

release=build/release
probe=$release/src/app/tessal-probe
agent=$release/tests/tools/test_agent/tessal-test-agent

# Builds what is missing of `binary target` pairs, saying first how long it takes.
build_once() {
  local targets=()
  while [ $# -gt 0 ]; do
    [ -x "$1" ] || targets+=("$2")
    shift 2
  done
  [ ${#targets[@]} -eq 0 ] && return 0
  echo "run-probe.sh: building ${targets[*]} (release, once): about 9 CPU-minutes, some 2 to 4" \
       "minutes on 6 cores; later starts use what is built" >&2
  scripts/build.sh release "${targets[@]}" >&2
}

if [ $# -gt 0 ]; then
  build_once "$probe" tessal-probe
  exec "$probe" "$@"
fi

build_once "$probe" tessal-probe "$agent" tessal-test-agent
umask 077
dir="$(mktemp -d)"
log="$release/demo-probe.log"
agent_pid=""
probe_pid=""
stop() {
  if [ -n "$probe_pid" ]; then kill -TERM "$probe_pid" 2>/dev/null || true; wait "$probe_pid" || true; fi
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" || true; fi
  rm -rf "$dir"
  echo "probe log: $log"
}
trap stop EXIT
trap 'exit 0' INT TERM

"$agent" --probe-json "$dir/probe.json" --create --demo &
agent_pid=$!
for _ in $(seq 1 100); do [ -s "$dir/probe.json" ] && break; sleep 0.1; done
"$probe" --config "$dir/probe.json" 2>"$log" &
probe_pid=$!
wait "$agent_pid"
