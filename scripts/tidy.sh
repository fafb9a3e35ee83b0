#!/usr/bin/env bash
# Checks that no exception can leave a `noexcept` function or a destructor of the
# module tree: clang-tidy's bugprone-exception-escape over every source under
# src/vexa_core (the headers they include as well), compiled as the last build
# compiled them (its compile_commands.json; scripts/test.sh makes one). Any
# finding fails the run.
#
#   scripts/tidy.sh [build directory]
#
# The sources are checked in VEXA_TIDY_JOBS processes (every core unless set).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/.venv/bin"
build="${1:-$(ls -d "$root"/build/*-Release 2>/dev/null | head -n 1)}"
if [ ! -f "$build/compile_commands.json" ]; then
    echo "no compile_commands.json in ${build:-build/}: run scripts/test.sh first" >&2
    exit 1
fi
exec "$bin/python" "$bin/run-clang-tidy.py" -quiet -p "$build" -clang-tidy-binary "$bin/clang-tidy" \
    -checks='-*,bugprone-exception-escape' -warnings-as-errors='*' -header-filter="^$root/src/vexa_core/" \
    -j "${VEXA_TIDY_JOBS:-$(nproc)}" "^$root/src/vexa_core/"
