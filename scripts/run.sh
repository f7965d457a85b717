#!/usr/bin/env bash
# Installs what is needed, builds the optimised program and runs it.
#   scripts/run.sh [FILE] [TEXT]   self-check: version, hashes of FILE, charset of TEXT
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-release.sh
exec build/release/tools/nimbera "$@"
