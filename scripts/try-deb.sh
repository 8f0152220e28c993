#!/usr/bin/env bash
# try-deb.sh [DEB]: the package as an operator meets it, without systemd running. It unpacks DEB
# (default: the one package-deb.sh builds, built first when missing) into a scratch root with
# dpkg -x, creates the unit's system user from the package's sysusers entry (on this host: run
# as root) and the configuration directory from its tmpfiles entry, makes a key with the command
# the manual page gives, writes a probe.json for the test agent, and runs the unit's ExecStart as
# the unit's user with the unit's LimitRTPRIO, until the probe's session with the agent is up.
# Then it stops the probe with SIGTERM and expects exit code 0.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "try-deb.sh: needs root, to create the unit's user and to run the probe as it" >&2
  exit 1
fi
version="$(sed -n 's/^project(tessal_probe VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb="${1:-build/deb/tessal-probe_${version}_$(dpkg --print-architecture).deb}"
[ -f "$deb" ] || scripts/package-deb.sh >/dev/null
scripts/install-deps.sh build
agent=build/debug/tests/tools/test_agent/tessal-test-agent
if [ ! -x "$agent" ]; then
  scripts/build.sh release tessal-test-agent >/dev/null
  agent=build/release/tests/tools/test_agent/tessal-test-agent
fi

root="$(mktemp -d)"
agent_pid=""
probe_pid=""
cleanup() {
  [ -n "$probe_pid" ] && kill -KILL "$probe_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
chmod 0755 "$root"  # the unit's user walks through it to its binary and its directory
dpkg -x "$deb" "$root"
unit="$root/lib/systemd/system/tessal-probe.service"
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

systemd-sysusers "$root/usr/lib/sysusers.d/tessal-probe.conf"
user="$(setting User)"
read -r _ dir mode owner group _ < <(grep -v '^#' "$root/usr/lib/tmpfiles.d/tessal-probe.conf")
install -d -m "$mode" -o "$owner" -g "$group" "$root$dir"

# The operator's steps: a key, then probe.json naming the agent, readable by the probe alone.
key="$(openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 |
       openssl pkcs8 -topk8 -nocrypt -outform DER | base64 -w0)"
config="$root$dir/probe.json"
write_config() {
  (umask 027; printf '{"probe_id":"probe-deb","private_key":"%s","bootstrap":[%s]}\n' \
     "$key" "$1" >"$config")
  chgrp "$group" "$config"
}
write_config ""
"$agent" --probe-json "$config" --probe-id probe-deb >"$root/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 1 100); do grep -q ' pin ' "$root/agent.out" && break; sleep 0.1; done
read -r _ agent_id _ _ host _ port _ pin < <(grep ' pin ' "$root/agent.out")
write_config "{\"agent_id\":\"$agent_id\",\"host\":\"$host\",\"tcp_port\":$port,\"spki\":\"$pin\"}"

# The unit's ExecStart, with its paths taken inside the scratch root.
exec_start="$(setting ExecStart)"
exec_start="${exec_start//\/usr\/bin\//$root/usr/bin/}"
exec_start="${exec_start//$dir\//$root$dir/}"
rtprio="$(setting LimitRTPRIO)"
limit=(prlimit --rtprio="$rtprio" --)
if ! "${limit[@]}" true 2>/dev/null; then
  echo "try-deb.sh: this host does not let even root raise RLIMIT_RTPRIO; runs without LimitRTPRIO=$rtprio" >&2
  limit=()
fi
echo "try-deb.sh: running as $user: $exec_start" >&2
# shellcheck disable=SC2086
"${limit[@]}" setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
  $exec_start 2>"$root/probe.log" &
probe_pid=$!
up=""
for _ in $(seq 1 300); do
  if grep -q 'msg="agent session up"' "$root/probe.log"; then up=yes; break; fi
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$root/probe.log" >&2
if [ -z "$up" ]; then
  echo "try-deb.sh: FAIL: the installed probe did not connect" >&2
  exit 1
fi
kill -TERM "$probe_pid"
status=0
wait "$probe_pid" || status=$?
probe_pid=""
if [ "$status" -ne 0 ]; then
  echo "try-deb.sh: FAIL: the probe exited with $status after SIGTERM" >&2
  exit 1
fi
echo "try-deb.sh: the installed probe connected as $user and stopped with exit code 0" >&2
