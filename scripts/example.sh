#!/usr/bin/env bash
# Runs the example host in examples/.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vexa_setup release
cd "$VEXA_ROOT"
exec "$VEXA_PYTHON" examples/host.py "$@"
