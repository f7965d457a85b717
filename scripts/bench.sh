#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark program (or the ones named).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-release.sh
for b in ${@:-$(ls build/release/bench/ | grep '^bench_' )}; do
  echo "== $b"
  "build/release/bench/$b" || echo "($b ended with status $?)"
done
