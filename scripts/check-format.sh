#!/usr/bin/env bash
# check-format.sh: fails, naming the lines, when a tracked C++ source differs from what
# clang-format (the repository's .clang-format) makes of it. Run clang-format -i on the files it
# names to mend them.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.h' '*.cc' | xargs -0 -r -P "$(nproc)" -n 40 clang-format --dry-run --Werror
