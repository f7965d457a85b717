#!/usr/bin/env bash
# Optimised build without sanitizers (the program and the benchmarks). Build output
# goes to build/release.log and is shown only when the build fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD=${BUILD_DIR:-$root/build/release}
log="$BUILD.log"
mkdir -p "$(dirname "$BUILD")"
# Ninja re-runs CMake by itself when a build file changed; configure only once.
if [ ! -f "$BUILD/build.ninja" ]; then
  if ! cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBERA_SANITIZE=OFF \
      -DNIMBERA_TESTS=OFF >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
fi
if ! ninja -C "$BUILD" >"$log" 2>&1; then
  cat "$log" >&2
  echo "build failed (log: $log)" >&2
  exit 1
fi
