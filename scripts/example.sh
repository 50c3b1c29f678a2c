#!/usr/bin/env bash
# Set up (virtual environment, build, install) and run the main job: the attribution
# report on the sample market. Every argument goes to the report (examples/report.py).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvane_environment
cd "$CORVANE_ROOT"
exec "$PY" examples/report.py "$@"
