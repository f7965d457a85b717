#!/usr/bin/env bash
# Builds the whole optimised tree (the benchmarks with it) and runs every benchmark
# program (or the ones named).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
NIMBERA_BUILD_WHAT="the optimised tree and its benchmarks" "$root/scripts/build-release.sh"
for b in ${@:-$(ls "$root/build/release/bench/" | grep '^bench_')}; do
  echo "== $b"
  "$root/build/release/bench/$b" || echo "($b ended with status $?)"
done
