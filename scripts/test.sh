#!/usr/bin/env bash
# Installs what is needed, checks the format, builds the sanitizer test build and runs
# every test. Arguments go to ctest (e.g. -R Url, -L e2e, -LE e2e).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/check-format.sh
BUILD=${BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBERA_SANITIZE=ON -DNIMBERA_TESTS=ON >/dev/null
cmake --build "$BUILD"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The UI tests write their screens here for a person to look at.
case "$BUILD" in /*) build_abs=$BUILD ;; *) build_abs=$root/$BUILD ;; esac
export NIMBERA_UI_SNAPSHOT_DIR=${NIMBERA_UI_SNAPSHOT_DIR:-$build_abs/png}
mkdir -p "$NIMBERA_UI_SNAPSHOT_DIR"
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
