#!/usr/bin/env bash
# Set up (virtual environment, build, install) and run the main job: the attribution
# report on the sample market.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
exec "$PY" examples/report.py "$@"
