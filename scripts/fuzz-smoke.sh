#!/usr/bin/env bash
# fuzz-smoke.sh [seconds]: builds the fuzz preset (clang, libFuzzer, ASan, UBSan) and runs every
# fuzz target for a few seconds from its seed corpus. Exits non-zero when a target crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
scripts/build.sh fuzz
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for corpus in fuzz/corpus/*/; do
  target="$(basename "$corpus")"
  exe="build/fuzz/fuzz/fuzz_${target}"
  echo "== fuzz ${target} for ${seconds}s" >&2
  # New inputs go to a scratch directory; the seed corpus in the tree stays as it is.
  mkdir -p "$work/$target"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/$target-" "$work/$target" "$corpus" 2>"$work/$target.log"; then
    tail -n 60 "$work/$target.log" >&2
    mkdir -p build/fuzz/artifacts
    cp "$work/$target"-* build/fuzz/artifacts/ 2>/dev/null || true
    echo "fuzz target ${target} failed (crash inputs in build/fuzz/artifacts)" >&2
    status=1
  else
    grep -E "^(#[0-9]+\s+DONE|Done)" "$work/$target.log" >&2 || tail -n 1 "$work/$target.log" >&2
  fi
done
exit "$status"
