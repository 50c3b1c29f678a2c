#!/usr/bin/env bash
# Memory and undefined-behaviour check of the native code: builds the package with
# AddressSanitizer and UndefinedBehaviorSanitizer into its own virtual environment and build
# folder, then runs the test suite under them (the crash test's child interpreters included).
# Any sanitizer report fails the run. Too slow for CI; run it before landing native changes.
#   bash scripts/sanitize.sh [pytest arguments]
# Environment: SANITIZE_VENV (default .venv-sanitize), SANITIZE_BUILD_DIR (default
# build/sanitize), PYTHON (the interpreter that creates the environment), CXX (the compiler
# whose sanitizer runtime is preloaded; default g++).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
CXX="${CXX:-g++}"

# The interpreter is not instrumented: the sanitizer runtime must be loaded before anything
# else, together with the C++ runtime so that its interceptors see C++ exceptions. The build
# runs under it too, since the stub generator imports the instrumented modules.
ASAN_LIB="$("$CXX" -print-file-name=libasan.so)"
UBSAN_LIB="$("$CXX" -print-file-name=libubsan.so)"
STDCXX_LIB="$("$CXX" -print-file-name=libstdc++.so)"
for lib in "$ASAN_LIB" "$UBSAN_LIB" "$STDCXX_LIB"; do
    [ -f "$lib" ] || { corvane_say "sanitize.sh: $lib not found (install the compiler's sanitizer runtime)"; exit 2; }
done

corvane_pick_python
corvane_venv "${SANITIZE_VENV:-$CORVANE_ROOT/.venv-sanitize}"
corvane_requirements
corvane_install_standins

export LD_PRELOAD="$ASAN_LIB:$UBSAN_LIB:$STDCXX_LIB"
# Leaks are off: the interpreter keeps its objects until exit by design. Every report stops
# the process with a non-zero status (undefined behaviour too: no recovery).
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Instrumented code, frame pointers for readable stacks, the build type's optimisation kept.
export CMAKE_ARGS="-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined\ -fno-sanitize-recover=all\ -fno-omit-frame-pointer\ -g -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
corvane_install_package "${SANITIZE_BUILD_DIR:-$CORVANE_ROOT/build/sanitize}" "" test

# The crash test gives each file more time under the sanitizers.
export CORVANE_MALFORMED_TIME_LIMIT="${CORVANE_MALFORMED_TIME_LIMIT:-600}"
export PYTHONMALLOC=malloc  # every Python allocation through the sanitizer's allocator
cd "$CORVANE_ROOT"
exec "$PY" -m pytest -q -p no:cacheprovider "$@"
