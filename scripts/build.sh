#!/usr/bin/env bash
# build.sh <preset> [targets...]: configures (once) and builds one CMake preset.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="$1"; shift
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build "build/$preset" -j "$(nproc)" ${1:+--target "$@"}
