#!/usr/bin/env bash
# Installs what is needed, builds the optimised program and runs it. Relative paths in
# the arguments are taken from the folder this is called in.
#   scripts/run.sh [FILE] [TEXT]   self-check: version, hashes of FILE, charset of TEXT
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-release.sh"
exec "$root/build/release/tools/nimbera" "$@"
