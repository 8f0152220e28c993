#!/usr/bin/env bash
# The impaired-path testbed: the probe and the test agent in two network namespaces, joined
# through a third that holds the path emulator (pathemu.c: a delay and a seeded loss per
# direction, each frame's arrival and departure logged); TBF limits the rate for the bulk cases.
# Runs the cases (cases.py) and prints, per case, the truth, the probe, the peer tool (irtt,
# iperf3, a plain connect) and both errors. Needs root; skips with one line where namespaces
# cannot be made.
#
#   bench/accuracy/run.sh [--smoke] [--build DIR] [--probe BINARY] [--seconds N] [--runs N]
#
# --smoke: one echo case and one train case on the probe alone (about a minute); fails on a
# false loss or a train row that the path delivered but the probe lacks. --build: a build tree
# holding tessal-probe and tessal-test-agent (default: build/accuracy, configured here as an
# optimised build with the tests' tools). --probe: another tessal-probe to measure (an older
# build, say) against the same agent.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$(pwd)

smoke=0
build=""
probe_override=""
passthrough=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; passthrough+=("$1") ;;
    --build) build="$2"; shift ;;
    --probe) probe_override="$2"; shift ;;
    *) passthrough+=("$1") ;;
  esac
  shift
done

ns_probe=accuracy-probe
ns_path=accuracy-path
ns_agent=accuracy-agent
work=$(mktemp -d /tmp/accuracy.XXXXXX)

runner=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # The cases first: they stop what they started and say where they were.
  if [ -n "$runner" ] && kill -TERM "$runner" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  fi
  for ns in "$ns_probe" "$ns_path" "$ns_agent"; do
    if ip netns list 2>/dev/null | grep -qw "$ns"; then
      # Only what runs inside the testbed's own namespaces.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
    fi
  done
  sleep 0.5
  for ns in "$ns_probe" "$ns_path" "$ns_agent"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ "${ACCURACY_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}

# Leftovers of an earlier run that was killed outright.
for ns in "$ns_probe" "$ns_path" "$ns_agent"; do ip netns del "$ns" 2>/dev/null || true; done
if [ "$(id -u)" != 0 ] || ! ip netns add "$ns_probe" 2>/dev/null; then
  echo "accuracy testbed skipped: network namespaces cannot be made here (needs root and ip netns)"
  rm -rf "$work"
  exit 0
fi
trap cleanup EXIT INT TERM HUP

apt_install() {
  local missing=()
  for tool in "$@"; do command -v "${tool%%:*}" >/dev/null || missing+=("${tool##*:}"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq "${missing[@]}" >/dev/null; }
}
# Without ethtool the offloads stay on; the echo and train cases are single frames anyway.
apt_install ethtool:ethtool || echo "accuracy: ethtool could not be installed; offloads stay on"
apt_install gcc:gcc
[ "$smoke" = 1 ] || apt_install irtt:irtt iperf3:iperf3

if [ -z "$build" ]; then
  build=build/accuracy
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_TESTS=ON >/dev/null
  fi
  cmake --build "$build" -j "${JOBS:-6}" --target tessal-probe tessal-test-agent >/dev/null
fi
probe_bin=${probe_override:-$(find "$build" -name tessal-probe -type f -perm -u+x | head -1)}
agent_bin=$(find "$build" -name tessal-test-agent -type f -perm -u+x | head -1)
if [ -z "$probe_bin" ] || [ -z "$agent_bin" ]; then
  echo "accuracy: no tessal-probe or tessal-test-agent under $build" >&2
  exit 1
fi
gcc -O2 -Wall -o "$work/pathemu" bench/accuracy/pathemu.c

ip netns add "$ns_path"
ip netns add "$ns_agent"
if ! ip link add acc-p0 netns "$ns_probe" type veth peer name acc-m0 netns "$ns_path" ||
   ! ip link add acc-a0 netns "$ns_agent" type veth peer name acc-m1 netns "$ns_path"; then
  echo "accuracy testbed skipped: veth pairs cannot be made here"
  exit 0
fi
for pair in "$ns_probe:acc-p0" "$ns_path:acc-m0" "$ns_path:acc-m1" "$ns_agent:acc-a0"; do
  ns=${pair%%:*}
  dev=${pair##*:}
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" link set "$dev" up
  ip -n "$ns" link set lo up
  # Real frames, one per packet, so the emulator sees what the wire would carry.
  ip netns exec "$ns" ethtool -K "$dev" rx off tx off tso off gso off gro off >/dev/null 2>&1 || true
done
ip -n "$ns_probe" addr add 10.77.1.1/24 dev acc-p0
ip -n "$ns_agent" addr add 10.77.1.2/24 dev acc-a0
mac_probe=$(ip -n "$ns_probe" -o link show acc-p0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
mac_agent=$(ip -n "$ns_agent" -o link show acc-a0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
ip -n "$ns_probe" neigh replace 10.77.1.2 lladdr "$mac_agent" dev acc-p0 nud permanent
ip -n "$ns_agent" neigh replace 10.77.1.1 lladdr "$mac_probe" dev acc-a0 nud permanent

# In the background, so that a signal reaches the trap at once rather than after the cases.
/usr/bin/python3 bench/accuracy/cases.py --work "$work" --probe "$probe_bin" --agent "$agent_bin" \
  --emulator "$work/pathemu" "${passthrough[@]}" &
runner=$!
wait "$runner"
