# Shared set-up of the two top-level commands: a virtual environment in .venv with the
# package built and installed from this checkout (every extension module compiled).
# Usage: source scripts/env.sh [extra]   (extra: a pip extra such as "test")
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"
VENV="${CORVANE_VENV:-$ROOT/.venv}"
if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
# Build in parallel on every core the machine has.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
spec="$ROOT"
if [ -n "${1:-}" ]; then spec="$ROOT[$1]"; fi
"$VENV/bin/python" -m pip install -q "$spec"
PY="$VENV/bin/python"
