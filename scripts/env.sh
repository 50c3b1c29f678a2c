# Shared set-up of the two top-level commands (sourced): a Python 3.10/3.11 virtual
# environment in .venv (or $CORVANE_VENV) holding the stand-ins and the compiled modules,
# built in build/release and reused from run to run. With nothing changed this takes about
# a second and needs no package index.
# Usage: source scripts/env.sh [extra]   (extra: a pip extra of the package such as "test")
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ROOT="$CORVANE_ROOT"
corvane_pick_python
corvane_venv "${CORVANE_VENV:-$ROOT/.venv}"
corvane_requirements
corvane_install_standins
corvane_install_package "${CORVANE_BUILD_DIR:-$ROOT/build/release}" "" "${1:-}"
