#!/usr/bin/env bash
# Set up (virtual environment, build, install with the test extra) and run the tests; every
# argument goes to pytest. The tests start and stop their own MongoDB-wire-compatible server
# on loopback.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvane_environment test
cd "$CORVANE_ROOT"
exec "$PY" -m pytest "$@"
