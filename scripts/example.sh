#!/usr/bin/env bash
# Set up (virtual environment, build, install) and run the main job: the attribution
# report on the sample market. Every argument goes to the report (examples/report.py).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$CORVANE_ROOT"
# The report signs its usage and errors with the command the user typed: this script's name.
export CORVANE_REPORT_COMMAND="${0##*/}"
# The options are the report's: its own parser prints them, under this script's name, at
# once and without any set-up (it needs no more than the standard library and the
# stand-ins' enumerations).
for arg in "$@"; do
    case "$arg" in
        -h | --help)
            help_python="${PYTHON:-}"
            for candidate in python3 python3.13 python3.12 python3.11 python3.10; do
                if [ -z "$help_python" ] && command -v "$candidate" > /dev/null 2>&1; then help_python="$candidate"; fi
            done
            PYTHONPATH="$CORVANE_ROOT/python${PYTHONPATH:+:$PYTHONPATH}" exec "${help_python:-python3}" -c '
import sys
path = sys.argv.pop(1)
sys.argv[0] = "example.sh"
with open(path, encoding="utf-8") as source:
    exec(compile(source.read(), path, "exec"), {"__name__": "__main__", "__file__": path})
' "$CORVANE_ROOT/examples/report.py" "$@" ;;
    esac
done
corvane_environment
exec "$PY" examples/report.py "$@"
