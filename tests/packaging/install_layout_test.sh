#!/usr/bin/env bash
# install_layout_test.sh BUILD_DIR: installs BUILD_DIR into a staging root under the prefix /usr
# and checks what lands there.
set -euo pipefail
build="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null

expected="644 usr/lib/systemd/system/tessal-probe.service
644 usr/lib/sysusers.d/tessal-probe.conf
644 usr/lib/tmpfiles.d/tessal-probe.conf
640 usr/share/doc/tessal-probe/probe.json.example
644 usr/share/man/man1/tessal-probe.1
755 usr/bin/tessal-probe"
actual="$(cd "$root" && find . -type f -printf '%m %P\n' | sort -k2)"
if [ "$actual" != "$(sort -k2 <<<"$expected")" ]; then
  fail "installed files differ"; diff <(sort -k2 <<<"$expected") <(echo "$actual") >&2 || true
fi

unit="$root/usr/lib/systemd/system/tessal-probe.service"
for line in "ExecStart=/usr/bin/tessal-probe --config /etc/tessal/probe.json" "User=tessal" \
            "Restart=always" "ConditionPathExists=/etc/tessal/probe.json" "LimitRTPRIO=1" \
            "CapabilityBoundingSet=" "ReadWritePaths=/etc/tessal"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks '$line'"
done
grep -q '^RestrictRealtime=' "$unit" && fail "RestrictRealtime= would forbid the SCHED_FIFO that LimitRTPRIO grants"

python3 -m json.tool "$root/usr/share/doc/tessal-probe/probe.json.example" >/dev/null ||
  fail "the example probe.json is not JSON"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing: the unit's checks are skipped" >&2
  [ "$failed" -eq 0 ] && exit 77
  exit 1
fi
# Verified as installed: the binary of the staging root, and its man page rather than the host's.
mkdir "$root/verify"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$root/verify/tessal-probe.service"
MANPATH="$root/usr/share/man" systemd-analyze verify "$root/verify/tessal-probe.service" ||
  fail "systemd-analyze verify refuses the unit"
score="$(systemd-analyze security --offline=true --root="$root" "$unit" 2>/dev/null |
         sed -n 's/.*Overall exposure level for tessal-probe.service: \([0-9.]*\).*/\1/p')"
echo "unit exposure: $score"
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.5) }' || fail "exposure '$score' is above 2.5"
sysusers="$(systemd-sysusers --dry-run --root="$root" "$root/usr/lib/sysusers.d/tessal-probe.conf" 2>&1)" ||
  fail "systemd-sysusers refuses the entry: $sysusers"
grep -q "tessal" <<<"$sysusers" || fail "systemd-sysusers would create no tessal user: $sysusers"
exit "$failed"
