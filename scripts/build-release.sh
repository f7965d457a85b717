#!/usr/bin/env bash
# Optimised build without sanitizers. With no argument every target is built (the
# program, the benchmarks, the fuzz harnesses); arguments name the ninja targets to
# build instead (scripts/run.sh builds only "nimbera"). When there is work to do, one
# line on stderr says so before it starts; the build's output goes to
# build/release.log and is shown only when the build fails.
#   scripts/build-release.sh [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD=${BUILD_DIR:-$root/build/release}
log="$BUILD.log"
shown_log=${log#"$root"/}
what=${NIMBERA_BUILD_WHAT:-the optimised build}
mkdir -p "$(dirname "$BUILD")"
say() { echo "building $what, the first time takes several minutes; log: $shown_log" >&2; }
# Ninja re-runs CMake by itself when a build file changed; configure only once.
if [ ! -f "$BUILD/build.ninja" ]; then
  say
  if ! cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBERA_SANITIZE=OFF \
      -DNIMBERA_TESTS=OFF >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
elif ! ninja -C "$BUILD" -n "$@" 2>/dev/null | grep -q '^ninja: no work to do'; then
  say
  : >"$log"
fi
if ! ninja -C "$BUILD" "$@" >>"$log" 2>&1; then
  cat "$log" >&2
  echo "build failed (log: $log)" >&2
  exit 1
fi
