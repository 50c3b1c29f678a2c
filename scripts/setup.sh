# Shared set-up steps of the commands in scripts/ (sourced, not run).
#
#   corvane_pick_python         PYTHON := a Python 3.10 to 3.13 interpreter, or stop with one message
#   corvane_venv DIR            a virtual environment in DIR made with it; PY := its python
#   corvane_requirements        pip upgraded, then the build requirements of both projects,
#                               once per change of them
#   corvane_install_standins    the stand-ins distribution (python/), when its files changed
#   corvane_install_package     the compiled modules, built incrementally in a kept build folder
#   corvane_environment [EXTRA] all of the above for the two top-level commands
#
# CORVANE_CONSTRAINTS names a pip constraints file that every install below follows (CI pins
# each configuration's pandas and NumPy so); without it pip takes the newest releases that
# the interpreter can have.
#
# Every install runs without build isolation, so the build folder and the CMake cache stay
# valid between runs and nothing is fetched when nothing changed. Progress goes to stderr:
# each step that takes a while runs under scripts/progress.py, which shows what it does as
# it goes and says so when it is still busy.

CORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CORVANE_SUPPORTED="3.10 to 3.13"
CORVANE_WHY="the versions it is built and tested on, with pandas 1.5 to 3"
CORVANE_HOW="Install a Python 3.13 beside it (e.g. python3.13 of your distribution or of the deadsnakes PPA, \`pyenv install 3.13\`, \`uv python install 3.13\`) and run again, or set PYTHON=/path/to/python3.13."
# The interpreters looked for on PATH, in this order: python3 first, then the newest.
CORVANE_CANDIDATES="python3 python3.13 python3.12 python3.11 python3.10"

corvane_say() { printf '%s\n' "$*" >&2; }

# pip's options that every install takes: the constraints file, when one is named.
corvane_pip_constraints() {
    if [ -n "${CORVANE_CONSTRAINTS:-}" ]; then printf '%s\n' -c "$CORVANE_CONSTRAINTS"; fi
}

# The "major.minor" version of an interpreter, or nothing when it does not run.
corvane_python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

corvane_supported() {
    case "$(corvane_python_version "$1")" in
        3.10 | 3.11 | 3.12 | 3.13) return 0 ;;
        *) return 1 ;;
    esac
}

# "NAME is Python X.Y", or what NAME did instead of answering.
corvane_describe_python() {
    local version
    version="$(corvane_python_version "$1")"
    if [ -n "$version" ]; then
        printf '%s is Python %s' "$1" "$version"
    else
        printf "%s answers no version (a version manager's shim for a version not installed?)" "$1"
    fi
}

corvane_pick_python() {
    if [ -n "${PYTHON:-}" ]; then
        if ! corvane_supported "$PYTHON"; then
            corvane_say "corvane.analysis needs Python $CORVANE_SUPPORTED ($CORVANE_WHY): PYTHON=$(corvane_describe_python "$PYTHON"). $CORVANE_HOW"
            exit 1
        fi
        return 0
    fi
    local candidate found=""
    for candidate in $CORVANE_CANDIDATES; do
        command -v "$candidate" > /dev/null 2>&1 || continue
        if corvane_supported "$candidate"; then
            PYTHON="$candidate"
            return 0
        fi
        found="${found:+$found, }$(corvane_describe_python "$candidate")"
    done
    corvane_say "corvane.analysis needs Python $CORVANE_SUPPORTED ($CORVANE_WHY); on PATH: ${found:-none of ${CORVANE_CANDIDATES// /, }}. $CORVANE_HOW"
    exit 1
}

# corvane_run DOING LOG COMMAND...: COMMAND with its progress shown (scripts/progress.py) and
# its whole output added to LOG (empty: kept nowhere); stops the script when it fails.
corvane_run() {
    local doing="$1" log="$2"
    shift 2
    "$PYTHON" "$CORVANE_ROOT/scripts/progress.py" --doing "$doing" ${log:+--log "$log"} -- "$@" || exit $?
}

corvane_venv() {
    local venv="$1"
    if [ -x "$venv/bin/python" ] && ! corvane_supported "$venv/bin/python"; then
        local made
        made="$(corvane_python_version "$venv/bin/python")"
        if [ -n "$made" ]; then made="it was made with Python $made"; else made="its python does not run"; fi
        corvane_say "Recreating $venv: $made."
        corvane_run "recreating the virtual environment" "" "$PYTHON" -m venv --clear "$venv"
    elif [ ! -x "$venv/bin/python" ]; then
        corvane_say "Creating the virtual environment $venv (Python $(corvane_python_version "$PYTHON"))."
        corvane_run "creating the virtual environment" "" "$PYTHON" -m venv "$venv"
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

# The environment's own pip may be too old for this build (Debian 12's 23.0.1 knows no -C),
# so pip is upgraded first, then the build requirements are installed. The stamp names the
# upgrade, so that an environment made by an older version of these scripts gets it too.
corvane_requirements() {
    local venv stamp want log
    venv="$(dirname "$(dirname "$PY")")"
    stamp="$venv/.corvane-requirements"
    log="$venv/corvane-setup.log"
    want="pip upgraded|$(corvane_fingerprint pyproject.toml python/pyproject.toml)|${CORVANE_CONSTRAINTS:+$(sha1sum < "$CORVANE_CONSTRAINTS" | cut -c1-40)}"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then return 0; fi
    local -a reqs
    mapfile -t reqs < <(corvane_build_requires "$CORVANE_ROOT/pyproject.toml"; corvane_build_requires "$CORVANE_ROOT/python/pyproject.toml")
    corvane_say "Upgrading pip (the environment has pip $("$PY" -m pip --version 2>/dev/null | cut -d' ' -f2))."
    corvane_run "upgrading pip" "$log" "$PY" -m pip install --upgrade pip
    corvane_say "Installing the build requirements: ${reqs[*]} cmake ninja"
    corvane_run "installing the build requirements" "$log" "$PY" -m pip install $(corvane_pip_constraints) "${reqs[@]}" cmake ninja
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
    local deps=" and their dependencies (pandas, NumPy, SciPy, python-dateutil, pymongo)"
    if [ -n "${CORVANE_PIP_NO_DEPS:-}" ]; then deps=""; fi
    corvane_say "Installing the stand-ins (python/: host package corvane, data client tivorac, sample market)$deps."
    corvane_run "installing the stand-ins" "$(dirname "$(dirname "$PY")")/corvane-setup.log" \
        "$PY" -m pip install --no-build-isolation ${CORVANE_PIP_NO_DEPS:+--no-deps} $(corvane_pip_constraints) "$CORVANE_ROOT/python"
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
    local venv stamp base done_extra="" target="$CORVANE_ROOT"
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
            corvane_run "installing the $extra requirements" "$venv/corvane-setup.log" "$PY" -m pip install $(corvane_pip_constraints) "${reqs[@]}"
        fi
        printf '%s\n%s\n' "$base" "$extra" > "$stamp"
        return 0
    fi
    corvane_drop_old_layout
    if [ -n "$extra" ]; then target="$CORVANE_ROOT[$extra]"; fi
    export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
    local what="every extension module"
    if [ -n "$modules" ]; then what="the extension modules ${modules//;/, }"; fi
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        corvane_say "Building $what for the first time${extra:+, with the requirements of the $extra extra}" \
            "($CMAKE_BUILD_PARALLEL_LEVEL parallel jobs; one line per compiled file). Later runs reuse $build_dir and compile only what changed."
    else
        corvane_say "Building $what (incremental, in $build_dir)."
    fi
    mkdir -p "$build_dir"
    : > "$build_dir/install.log"
    corvane_run "building the extension modules" "$build_dir/install.log" \
        "$PY" -m pip install -v --no-build-isolation ${CORVANE_PIP_NO_DEPS:+--no-deps} $(corvane_pip_constraints) \
        -Cbuild-dir="$build_dir" -Ccmake.define.CORVANE_MODULES="$modules" "$target"
    printf '%s\n%s\n' "$base" "$extra" > "$stamp"
}

# The two top-level commands' set-up: interpreter, environment (.venv or $CORVANE_VENV),
# build requirements, stand-ins and compiled modules (build/release or $CORVANE_BUILD_DIR),
# with the requirements of a pip extra of the package when one is named. Sets PY.
corvane_environment() {
    corvane_pick_python
    corvane_venv "${CORVANE_VENV:-$CORVANE_ROOT/.venv}"
    corvane_requirements
    corvane_install_standins
    corvane_install_package "${CORVANE_BUILD_DIR:-$CORVANE_ROOT/build/release}" "" "${1:-}"
}
