#!/usr/bin/env bash
# Set up (virtual environment, build, install with the test extra) and run the tests.
# The tests start and stop their own MongoDB-wire-compatible server on loopback.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test
cd "$ROOT"
exec "$PY" -m pytest "$@"
