#!/usr/bin/env bash
# Runs the test suite against a fresh test build of the extension (the release
# build with the toolkit's test module, vexa_core._testing, in its module table).
#
#   scripts/test.sh [--sanitize] [pytest arguments...]
#
# The tests run in VEXA_TEST_WORKERS processes (4 unless set; 0 runs them in this
# process): every test makes its own database and Redis keys, so they may run side
# by side.
#
# --sanitize builds a debug extension with AddressSanitizer and UBSan and runs the
# tests under it; any sanitizer report fails the run. Freed memory is filled, so
# that a read after free goes wrong at once, and the generated hostile-input tests
# run many more cases (VEXA_FUZZ_CASES, unless set already).
set -euo pipefail
source "$(dirname "$0")/setup.sh"

# pytest-xdist's options: none for a run in this process. A worker that runs out
# of tests takes queued ones from the others, so the slow tests near the end (the
# type checkers, the tests that start interpreters of their own) do not leave
# workers idle.
workers() {
    local count="${VEXA_TEST_WORKERS:-4}"
    if [ "$count" != 0 ]; then echo "-n $count --dist worksteal"; fi
}

flavour=test
if [ "${1:-}" = --sanitize ]; then flavour=sanitize; shift; fi
vexa_setup "$flavour"
cd "$VEXA_ROOT"

if [ "$flavour" = sanitize ]; then
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:max_free_fill_size=4096:free_fill_byte=190"
    export VEXA_FUZZ_CASES="${VEXA_FUZZ_CASES:-20000}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export PYTHONMALLOC=malloc
    exec "$VEXA_PYTHON" -X dev -m pytest -q -p no:cacheprovider $(workers) "$@"
fi
exec "$VEXA_PYTHON" -m pytest -q -p no:cacheprovider $(workers) "$@"
