#!/usr/bin/env bash
# Development build: installs the package into an existing virtual environment without
# build isolation, reusing a build folder for incremental compiles.
#   VENV=/path/to/venv BUILD_DIR=/path/to/build MODULES="corvane/analysis/linking;..." scripts/dev-install.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:?set VENV to a virtual environment with scikit-build-core, pybind11, cmake and ninja}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/dev}"
# Always pass the list (empty: every module), so a reused build folder forgets an old one.
args=(-Cbuild-dir="$BUILD_DIR" -Ccmake.define.CORVANE_MODULES="${MODULES:-}")
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
    "$VENV/bin/pip" install -q --no-build-isolation --no-deps "${args[@]}" "$ROOT"
