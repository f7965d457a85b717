#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark program (or the ones named).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-release.sh"
for b in ${@:-$(ls "$root/build/release/bench/" | grep '^bench_')}; do
  echo "== $b"
  "$root/build/release/bench/$b" || echo "($b ended with status $?)"
done
