#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite: a plain build, the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests again under
# ThreadSanitizer, then a short bounded run of every fuzz target, then the Debian package, built
# and run as its unit would run it, the suite cross-built for aarch64 and run under qemu-user,
# and last the suite cross-built for Windows and run under wine.
#
# A whole run needs about 10 GB of build trees if every one is kept, more than a small CI disk
# has, so each tree is removed once its stage has passed and nothing later needs it (the debug
# tree stays: the package check and the Windows end-to-end test use its test agent). Set
# TESSAL_KEEP_BUILDS=1 to keep them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== format: clang-format over every tracked source" >&2
scripts/check-format.sh

echo "== disk: $(df -h --output=avail . | tail -n 1 | tr -d ' ') free where the build trees go" >&2

# Removes a build tree that has served its stage.
free_build() {
  if [ "${TESSAL_KEEP_BUILDS:-0}" != 1 ]; then
    rm -rf "build/$1"
  fi
}

jobs="$(nproc)"
run_suite() {
  local preset="$1"; shift
  echo "== $preset: build" >&2
  scripts/build.sh "$preset"
  echo "== $preset: test" >&2
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

run_suite debug

# The probe against the test agent through an emulated path of 5 ms and 2 % loss: no row may
# lack its reply when the path delivered it, no train row may be missing. Bounded; skips with a
# line where network namespaces cannot be made.
echo "== accuracy smoke: impaired-path testbed (bench/accuracy)" >&2
timeout --kill-after=10 240 bench/accuracy/run.sh --smoke --build build/debug
run_suite asan-ubsan
free_build asan-ubsan
run_suite tsan
free_build tsan

echo "== fuzz: short bounded run of every target" >&2
scripts/fuzz-smoke.sh 5
free_build fuzz

echo "== package: build the Debian package, then run it as its unit would" >&2
scripts/package-deb.sh >/dev/null
if [ "$(id -u)" -eq 0 ]; then
  scripts/try-deb.sh
else
  echo "== package: try-deb.sh skipped: it needs root" >&2
fi

echo "== aarch64: the suite cross-built for 64-bit Arm and run under qemu-user" >&2
JOBS="$jobs" scripts/cross-aarch64.sh
free_build aarch64

echo "== windows: the suite cross-built for 64-bit Windows and run under wine" >&2
JOBS="$jobs" scripts/cross-windows.sh
