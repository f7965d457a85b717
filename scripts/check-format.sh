#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of it.
#   scripts/check-format.sh        name the files that differ
#   scripts/check-format.sh --fix  format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
list() { git ls-files -co --exclude-standard '*.cpp' '*.h' '*.c'; }
if [ "${1:-}" = "--fix" ]; then
  list | xargs -r -P "$(nproc)" -n 16 clang-format -i
  exit 0
fi
if ! out=$(list | xargs -r -P "$(nproc)" -n 16 clang-format --dry-run --Werror 2>&1); then
  echo "format: these files differ from .clang-format (run scripts/check-format.sh --fix):" >&2
  grep -o '^[^: ]*\.\(cpp\|h\|c\):' <<<"$out" | sort -u | sed 's/:$//; s/^/  /' >&2
  exit 1
fi
