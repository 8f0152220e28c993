#!/usr/bin/env bash
# build.sh <preset> [targets...]: configures (once) and builds one CMake preset, with JOBS
# parallel jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="$1"; shift
# Configuring again is cheap and picks up directories added since the last build.
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j "${JOBS:-$(nproc)}" ${1:+--target "$@"}
