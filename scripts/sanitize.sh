#!/usr/bin/env bash
# Memory and undefined-behaviour check of the native code: builds the package with
# AddressSanitizer and UndefinedBehaviorSanitizer into its own virtual environment and build
# folder, then runs the test suite under them (the crash test's child interpreters included).
# Any sanitizer report fails the run. Too slow for CI; run it before landing native changes.
#   bash scripts/sanitize.sh [pytest arguments]
# Environment: SANITIZE_VENV (default .venv-sanitize), SANITIZE_BUILD_DIR (default
# build/sanitize), PYTHON (the interpreter that creates the environment).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${SANITIZE_VENV:-$ROOT/.venv-sanitize}"
BUILD_DIR="${SANITIZE_BUILD_DIR:-$ROOT/build/sanitize}"
PYTHON="${PYTHON:-python3}"
CXX="${CXX:-g++}"

if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
# Build tools in the environment itself: the package is built without isolation, so that the
# build folder (and its compiled objects) is reused from one run to the next.
"$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.12" cmake ninja

# Abort at the first report, also for undefined behaviour; keep frame pointers for stacks.
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    "$VENV/bin/python" -m pip install -q --no-build-isolation "$ROOT[test]" \
    -Cbuild-dir="$BUILD_DIR" \
    -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.CORVANE_MODULES="" \
    -Ccmake.define.CMAKE_CXX_FLAGS="$FLAGS" \
    -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"

# The interpreter is not instrumented: the sanitizer runtime must be loaded before anything
# else, together with the C++ runtime so that its interceptors see C++ exceptions.
ASAN_LIB="$("$CXX" -print-file-name=libasan.so)"
UBSAN_LIB="$("$CXX" -print-file-name=libubsan.so)"
STDCXX_LIB="$("$CXX" -print-file-name=libstdc++.so)"
for lib in "$ASAN_LIB" "$UBSAN_LIB" "$STDCXX_LIB"; do
    [ -f "$lib" ] || { echo "sanitize.sh: $lib not found (install the compiler's sanitizer runtime)" >&2; exit 2; }
done
export LD_PRELOAD="$ASAN_LIB $UBSAN_LIB $STDCXX_LIB"
# Leaks are off: the interpreter keeps its objects until exit by design.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:exitcode=86:allocator_may_return_null=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
# The crash test gives each file more time under the sanitizers.
export CORVANE_MALFORMED_TIME_LIMIT="${CORVANE_MALFORMED_TIME_LIMIT:-600}"
export PYTHONMALLOC=malloc  # every Python allocation through the sanitizer's allocator

cd "$ROOT"
exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"
