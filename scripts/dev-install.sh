#!/usr/bin/env bash
# Development build: installs the stand-ins and the compiled modules into an existing
# virtual environment without build isolation and without dependencies, reusing a build
# folder for incremental compiles.
#   VENV=/path/to/venv BUILD_DIR=/path/to/build MODULES="corvane/analysis/linking;..." scripts/dev-install.sh
# With MODULES the environment then holds only those compiled modules (the install replaces
# the package); without it, every one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
VENV="${VENV:?set VENV to a virtual environment with scikit-build-core, pybind11, cmake and ninja}"
PY="$VENV/bin/python"
PYTHON="$PY"
corvane_pick_python
corvane_requirements
CORVANE_PIP_NO_DEPS=1
corvane_install_standins
# Always pass the list (empty: every module), so a reused build folder forgets an old one.
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
    corvane_install_package "${BUILD_DIR:-$CORVANE_ROOT/build/dev}" "${MODULES:-}"
if [ -n "${MODULES:-}" ]; then
    corvane_say "$VENV now holds only these compiled modules: ${MODULES//;/, }. Run without MODULES to install every one."
else
    corvane_say "$VENV now holds every compiled module."
fi
