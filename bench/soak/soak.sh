#!/usr/bin/env bash
# soak.sh [MINUTES] [DROP_EVERY_SECONDS]: the optimised probe against the test agent on loopback
# for MINUTES (default 10): 16 udp_echo line tasks at 200 Hz on every session, the agent dropping
# the connection every DROP_EVERY_SECONDS (default 15). Prints the probe's RSS when idle with one
# agent connected, then per minute its RSS, open descriptors, threads, the chunks acknowledged,
# the echo loss and the sequence gaps (chunks lost while a session lived). Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh
scripts/build.sh release tessal-probe
scripts/build.sh debug tessal-test-agent
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
build/debug/tests/tools/test_agent/tessal-test-agent --probe-json "$dir/probe.json" --create \
  --probe build/release/src/app/tessal-probe --soak "${1:-10}" --drop-every "${2:-15}"
