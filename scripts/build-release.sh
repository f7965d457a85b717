#!/usr/bin/env bash
# Optimised build without sanitizers (the program and the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBERA_SANITIZE=OFF -DNIMBERA_TESTS=OFF >/dev/null
cmake --build "$BUILD" >&2
