#!/usr/bin/env bash
# Installs what is needed, builds the optimised program (only the program: the
# benchmarks are built by scripts/bench.sh) and runs it: downloads each LINK into the
# current folder (or -d DIR). Relative paths in the arguments are taken from the folder
# this is called in. The program itself is build/release/tools/nimbera.
#   scripts/run.sh [options] LINK...   (scripts/run.sh --help lists the options)
#   scripts/run.sh --demo [-d DIR]     downloads from local servers and seeds it starts
#                                      itself (scripts/demo.sh)
#   scripts/run.sh --window [--gallery | --message CODE | --lock DIGITS]
#                                      the application's window on the display (the
#                                      program build/release/host/gtk/nimbera-ui)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${BUILD_DIR:-$root/build/release}/tools/nimbera
demo=0
rest=()
for ((i = 1; i <= $#; i++)); do
  a=${!i}
  if [ "$a" = "--" ]; then
    rest+=("${@:i}")
    break
  fi
  if [ "$a" = "--demo" ]; then demo=1; else rest+=("$a"); fi
done
if [ "${1-}" = "--window" ]; then
  NIMBERA_BUILD_WHAT="the window program" "$root/scripts/build-release.sh" nimbera-ui
  exec "${BUILD_DIR:-$root/build/release}/host/gtk/nimbera-ui" "${@:2}"
fi
NIMBERA_BUILD_WHAT="the program" "$root/scripts/build-release.sh" nimbera
if [ "$demo" = 1 ]; then
  NIMBERA=${NIMBERA:-$program} exec "$root/scripts/demo.sh" "${rest[@]+"${rest[@]}"}"
fi
case "${1-}" in
  -h | --help)
    "$program" --help
    cat <<'TEXT'

scripts/run.sh --demo [-d DIR] starts nginx, an opentracker, aria2c and libtorrent seeds
and amuled on 127.0.0.1, downloads an http link, a .torrent file, a magnet link and an
ed2k link from them, checks each file's SHA-1 and stops them again
(scripts/run.sh --demo --help tells more).
TEXT
    exit 0
    ;;
esac
exec "$program" "$@"
