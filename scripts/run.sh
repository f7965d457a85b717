#!/usr/bin/env bash
# Installs what is needed, builds the optimised program and runs it: downloads each
# LINK into the current folder (or -d DIR). Relative paths in the arguments are taken
# from the folder this is called in.
#   scripts/run.sh [options] LINK...   (scripts/run.sh --help lists the options)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-release.sh"
exec "$root/build/release/tools/nimbera" "$@"
