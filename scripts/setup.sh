# Shared set-up steps of the commands in scripts/ (sourced, not run).
#
#   corvane_pick_python         PYTHON := a Python 3.10 or 3.11 interpreter, or stop with one line
#   corvane_venv DIR            a virtual environment in DIR made with it; PY := its python
#   corvane_requirements        build requirements of both projects, once per change of them
#   corvane_install_standins    the stand-ins distribution (python/), when its files changed
#   corvane_install_package     the compiled modules, built incrementally in a kept build folder
#
# Every install runs without build isolation, so the build folder and the CMake cache stay
# valid between runs and nothing is fetched when nothing changed. Progress goes to stderr.

CORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CORVANE_SUPPORTED="3.10 or 3.11"

corvane_say() { printf '%s\n' "$*" >&2; }

# The "major.minor" version of an interpreter, or nothing when it does not run.
corvane_python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

corvane_supported() {
    case "$(corvane_python_version "$1")" in
        3.10 | 3.11) return 0 ;;
        *) return 1 ;;
    esac
}

corvane_pick_python() {
    if [ -n "${PYTHON:-}" ]; then
        if ! corvane_supported "$PYTHON"; then
            corvane_say "corvane.analysis needs Python $CORVANE_SUPPORTED (pandas 1.5 has no wheels for newer ones); PYTHON=$PYTHON is $(corvane_python_version "$PYTHON" | sed 's/^$/not runnable/')."
            exit 1
        fi
        return 0
    fi
    local candidate
    for candidate in python3 python3.11 python3.10; do
        if command -v "$candidate" > /dev/null 2>&1 && corvane_supported "$candidate"; then
            PYTHON="$candidate"
            return 0
        fi
    done
    local found="no python3"
    if command -v python3 > /dev/null 2>&1; then found="python3 is $(corvane_python_version python3)"; fi
    corvane_say "corvane.analysis needs Python $CORVANE_SUPPORTED (pandas 1.5 has no wheels for newer ones): $found and neither python3.11 nor python3.10 is on PATH; install one or set PYTHON=/path/to/python3.11."
    exit 1
}

corvane_venv() {
    local venv="$1"
    if [ -x "$venv/bin/python" ] && ! corvane_supported "$venv/bin/python"; then
        corvane_say "Recreating $venv: it was made with Python $(corvane_python_version "$venv/bin/python")."
        "$PYTHON" -m venv --clear "$venv"
    elif [ ! -x "$venv/bin/python" ]; then
        corvane_say "Creating the virtual environment $venv (Python $(corvane_python_version "$PYTHON"))."
        "$PYTHON" -m venv "$venv"
    fi
    PY="$venv/bin/python"
}

# A fingerprint of files (paths relative to the root), to skip a step whose inputs are
# unchanged since it last succeeded.
corvane_fingerprint() {
    (cd "$CORVANE_ROOT" && find "$@" -type f \( -name '*.py' -o -name '*.md' -o -name '*.toml' -o -name '*.txt' \
        -o -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -not -path '*/build/*' -not -path '*.egg-info/*' \
        -not -path '*/__pycache__/*' -print0 | sort -z | xargs -0 sha1sum | sha1sum | cut -c1-40)
}

# The [build-system] requires of a pyproject.toml, one per line.
corvane_build_requires() {
    "$PY" - "$1" << 'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
section = re.search(r"^\[build-system\](.*?)(?=^\[|\Z)", text, re.S | re.M).group(1)
for item in re.findall(r'"([^"]+)"', re.search(r"requires\s*=\s*\[(.*?)\]", section, re.S).group(1)):
    print(item)
EOF
}

corvane_requirements() {
    local stamp="$(dirname "$(dirname "$PY")")/.corvane-requirements"
    local want
    want="$(corvane_fingerprint pyproject.toml python/pyproject.toml)"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then return 0; fi
    local -a reqs
    mapfile -t reqs < <(corvane_build_requires "$CORVANE_ROOT/pyproject.toml"; corvane_build_requires "$CORVANE_ROOT/python/pyproject.toml")
    corvane_say "Installing the build requirements: ${reqs[*]} cmake ninja"
    "$PY" -m pip install -q "${reqs[@]}" cmake ninja
    echo "$want" > "$stamp"
}

# A corvane-analysis installed before the stand-ins had a distribution of their own also
# owns the stand-in files; replacing it later would delete them, so it goes first.
corvane_drop_old_layout() {
    if "$PY" - << 'EOF'
import sys
from importlib import metadata
try:
    files = metadata.files("corvane-analysis") or []
except metadata.PackageNotFoundError:
    sys.exit(1)
sys.exit(0 if any(str(f).startswith("tivorac/") for f in files) else 1)
EOF
    then
        corvane_say "Removing an older corvane-analysis that also held the stand-ins."
        "$PY" -m pip uninstall -q -y corvane-analysis
    fi
}

corvane_install_standins() {
    local stamp="$(dirname "$(dirname "$PY")")/.corvane-standins"
    local want
    want="$(corvane_fingerprint python)"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && "$PY" -m pip show -q corvane-standins > /dev/null 2>&1; then
        return 0
    fi
    corvane_drop_old_layout
    corvane_say "Installing the stand-ins (python/: host package corvane, data client tivorac, sample market)."
    "$PY" -m pip install -q --no-build-isolation ${CORVANE_PIP_NO_DEPS:+--no-deps} "$CORVANE_ROOT/python"
    rm -rf "$CORVANE_ROOT/python/build"
    echo "$want" > "$stamp"
}

# The requirements of an extra of the installed corvane-analysis, one per line.
corvane_extra_requires() {
    "$PY" - "$1" << 'EOF2'
import sys
from importlib import metadata
from packaging.requirements import Requirement
for text in metadata.requires("corvane-analysis") or []:
    req = Requirement(text)
    if req.marker is not None and req.marker.evaluate({"extra": sys.argv[1]}):
        req.marker = None
        print(req)
EOF2
}

# corvane_install_package BUILD_DIR MODULES [EXTRA]
#   MODULES: ";"-separated module paths to build (empty: every module).
#   EXTRA: a pip extra; when the package is built already, only the extra's requirements
#   are installed.
corvane_install_package() {
    local build_dir="$1" modules="$2" extra="${3:-}"
    local venv stamp base done_extra="" spec="$CORVANE_ROOT"
    venv="$(dirname "$(dirname "$PY")")"
    stamp="$venv/.corvane-package"
    base="$(corvane_fingerprint pyproject.toml CMakeLists.txt core bindings)|$build_dir|$modules"
    if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$base" ] && "$PY" -m pip show -q corvane-analysis > /dev/null 2>&1; then
        done_extra="$(sed -n 2p "$stamp")"
        if [ -z "$extra" ] || [ "$extra" = "$done_extra" ]; then return 0; fi
        local -a reqs
        mapfile -t reqs < <(corvane_extra_requires "$extra")
        if [ "${#reqs[@]}" -gt 0 ]; then
            corvane_say "Installing the requirements of the $extra extra: ${reqs[*]}"
            "$PY" -m pip install -q "${reqs[@]}"
        fi
        printf '%s\n%s\n' "$base" "$extra" > "$stamp"
        return 0
    fi
    corvane_drop_old_layout
    if [ -n "$extra" ]; then spec="$CORVANE_ROOT[$extra]"; fi
    export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        corvane_say "Building every extension module for the first time: about 3 minutes on 2 cores" \
            "($CMAKE_BUILD_PARALLEL_LEVEL parallel jobs). Later runs reuse $build_dir and compile only what changed."
    else
        corvane_say "Building the extension modules (incremental, in $build_dir)."
    fi
    mkdir -p "$build_dir"
    local log="$build_dir/install.log" status
    set +o pipefail
    "$PY" -m pip install -v --no-build-isolation ${CORVANE_PIP_NO_DEPS:+--no-deps} \
        -Cbuild-dir="$build_dir" -Ccmake.define.CORVANE_MODULES="$modules" "$spec" 2>&1 \
        | tee "$log" \
        | awk '/^ *\[[0-9]+\/[0-9]+\] /{ n = split($NF, p, "/"); printf "  %s %s\n", $1, p[n]; fflush() }' >&2
    status=${PIPESTATUS[0]}
    set -o pipefail
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log" >&2
        corvane_say "The build failed (exit $status); the whole log is $log."
        exit "$status"
    fi
    if grep -q "stubgen: warning" "$log"; then grep "stubgen: warning" "$log" | sed "s/^ *//" >&2; fi
    printf '%s\n%s\n' "$base" "$extra" > "$stamp"
}
