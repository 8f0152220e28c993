#!/usr/bin/env bash
# Installs what is missing, builds the probe and runs it. Arguments go to the probe
# (default: --config /etc/tessal/probe.json).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release tessal-probe
if [ $# -eq 0 ]; then set -- --config /etc/tessal/probe.json; fi
exec build/release/src/app/tessal-probe "$@"
