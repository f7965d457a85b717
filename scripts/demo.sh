#!/usr/bin/env bash
# The run command's demo (scripts/run.sh --demo [-d DIR]): starts, on 127.0.0.1 and
# ports picked here, nginx serving a generated file, an opentracker, an aria2c seed
# of a generated multi-file torrent, a libtorrent seed behind a magnet link and an
# amuled peer sharing a file; then the built program downloads the http link, the
# .torrent file, the magnet link and the ed2k link in one run, every downloaded file
# is checked by SHA-1 against its source and a summary is printed. Every process
# started here is stopped on the way out. Files go to a temporary folder, removed at
# the end, or to DIR (an existing folder), where they stay. With DIR the demo keeps its
# task list, its ports and its torrent files in DIR/.nimbera-demo: after Ctrl-C the same
# command starts the same servers with the same (generated, always equal) files on the
# same ports, and the program resumes its paused downloads.
# NIMBERA names another build of the program (default build/release/tools/nimbera).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
nimbera=${NIMBERA:-$root/build/release/tools/nimbera}
py=/usr/bin/python3
helper="$root/scripts/demo_peers.py"

usage() {
  cat <<'EOF'
Usage: scripts/run.sh --demo [-d DIR]
Starts local servers and seeds on 127.0.0.1 (nginx, opentracker, aria2c, libtorrent,
amuled), downloads an http link, a .torrent file, a magnet link and an ed2k link from
them, checks every file's SHA-1 against its source and stops every server again.

Options:
  -d, --dir DIR   keep the downloaded files in DIR (an existing folder) instead of a
                  temporary folder that is removed at the end; after Ctrl-C the same
                  command resumes the demo's downloads there
  -h, --help      show this help and exit
EOF
}

keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    -d | --dir)
      if [ $# -lt 2 ] || [ -z "$2" ]; then echo "demo: $1 needs a folder" >&2; exit 2; fi
      keep=$2; shift 2 ;;
    --dir=*) keep=${1#--dir=}; shift ;;
    *) echo "demo: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -n "$keep" ]; then
  [ -d "$keep" ] || { echo "demo: $keep: the download folder does not exist" >&2; exit 2; }
  keep=$(cd "$keep" && pwd)
fi
[ -x "$nimbera" ] || { echo "demo: $nimbera is not built" >&2; exit 1; }

# ---- processes started here, stopped on the way out ----
pids=()
work=""
cleanup() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
# A signal to the demo goes on to the program, which pauses its downloads and ends;
# then everything else is stopped.
run_pid=""
interrupted() {
  local i
  if [ -n "$run_pid" ]; then
    kill -INT "$run_pid" 2>/dev/null || true
    # it pauses and saves its downloads: at most a minute (a loaded machine)
    for ((i = 0; i < 600; i++)); do
      kill -0 "$run_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  echo "demo: interrupted; the servers it started are stopped" >&2
  if [ -z "$keep" ]; then
    echo "demo: the downloads were in a temporary folder, now removed (-d DIR keeps them for a resume)" >&2
  fi
  exit "$1"
}
trap cleanup EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM HUP

# start NAME COMMAND...: runs COMMAND in the background with its output in NAME.log
start() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
}

# wait_port PORT NAME: at most 30 s for a listener on 127.0.0.1:PORT
wait_port() {
  local i
  for ((i = 0; i < 300; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo: $2 does not listen on 127.0.0.1:$1 (its log: $(tail -n 3 "$work/$2.log" 2>/dev/null))" >&2
  exit 1
}

# fill FILE SIZE SEED: SIZE pseudo-random bytes, the same for the same SEED (a resumed
# demo serves the files the first run began to download)
fill() {
  "$py" -c 'import random, sys; sys.stdout.buffer.write(random.Random(int(sys.argv[2])).randbytes(int(sys.argv[1])))' \
    "$2" "$3" >"$1"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbera-demo.XXXXXX")
chmod 755 "$work"  # opentracker reads its list as the user it drops to
dl=${keep:-$work/downloads}
# the task list, the ports and the torrent files: kept in DIR for a resume
state=$work
[ -z "$keep" ] || state=$keep/.nimbera-demo
mkdir -p "$dl" "$work/www" "$work/seed" "$state/data"
if [ -n "$keep" ] && [ -f "$state/ports" ]; then
  # an earlier demo in DIR: the same servers on the same ports, its downloads resumed
  mapfile -t port <"$state/ports"
  if [ "${#port[@]}" -ne 6 ] || ! "$py" "$helper" free "${port[@]}"; then
    echo "demo: a port of the earlier demo in $keep is taken now; remove $state to start afresh" >&2
    exit 1
  fi
  echo "Resuming the demo's downloads in $keep."
else
  for name in demo.http.bin DemoTorrent DemoMagnet demo.ed2k.bin; do
    if [ -e "$dl/$name" ]; then
      echo "demo: $dl/$name is there already: remove it or choose another folder" >&2
      exit 2
    fi
  done
  mapfile -t port < <("$py" "$helper" ports 6)
  printf '%s\n' "${port[@]}" >"$state/ports"
fi
http_port=${port[0]} tracker_port=${port[1]} aria2_port=${port[2]} amule_port=${port[3]} amule_udp=${port[4]} amule_ec=${port[5]}

# ---- sources ----
fill "$work/www/demo.http.bin" 8388608 1
mkdir -p "$work/seed/DemoTorrent/docs" "$work/seed/DemoMagnet"
fill "$work/seed/DemoTorrent/first.bin" 3000000 2
fill "$work/seed/DemoTorrent/second.bin" 1048577 3
fill "$work/seed/DemoTorrent/docs/notes.bin" 70001 4
fill "$work/seed/DemoMagnet/one.bin" 2000000 5
fill "$work/seed/DemoMagnet/two.bin" 300007 6
amule_conf="$work/amule"
mkdir -p "$amule_conf/Incoming" "$amule_conf/Temp"
fill "$amule_conf/Incoming/demo.ed2k.bin" 1000000 7  # amuled sends about 250 KB/s

announce="http://127.0.0.1:$tracker_port/announce"
for name in DemoTorrent DemoMagnet; do
  # kept from an earlier demo in DIR: the same torrent file, the same task
  [ -f "$state/$name.torrent" ] ||
    transmission-create -s 64 -t "$announce" -o "$state/$name.torrent" "$work/seed/$name" >/dev/null
done
torrent_hash=$("$py" "$helper" infohash "$state/DemoTorrent.torrent")
magnet_hash=$("$py" "$helper" infohash "$state/DemoMagnet.torrent")
printf '%s\n%s\n' "$torrent_hash" "$magnet_hash" >"$work/whitelist"
chmod 644 "$work/whitelist"

# ---- servers and seeds ----
cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/nginx.error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp_client_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  server {
    listen 127.0.0.1:$http_port;
    root $work/www;
  }
}
EOF
start nginx /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.error.log"
start opentracker opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -w "$work/whitelist"
start aria2c aria2c --seed-ratio=0 -V --interface=127.0.0.1 --listen-port="$aria2_port" \
  --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --summary-interval=0 -d "$work/seed" "$state/DemoTorrent.torrent"
cat >"$amule_conf/amule.conf" <<EOF
[eMule]
Nick=nimbera-demo
MaxUpload=20000
MaxDownload=0
SlotAllocation=20000
Port=$amule_port
UDPPort=$amule_udp
UDPEnable=0
Address=127.0.0.1
Autoconnect=0
Reconnect=0
ConnectToKad=0
ConnectToED2K=0
TempDir=$amule_conf/Temp
IncomingDir=$amule_conf/Incoming
FilterLanIPs=0
ParanoidFiltering=0
IPFilterAutoLoad=0
UPnPEnabled=0
[ExternalConnect]
AcceptExternalConnections=1
ECAddress=127.0.0.1
ECPort=$amule_ec
ECPassword=$(head -c 32 /dev/urandom | md5sum | cut -c1-32)
UPnPECEnabled=0
[WebServer]
Enabled=0
EOF
# amuled runs only with its remote control on: on 127.0.0.1, with a password nobody knows
start amuled /usr/bin/amuled --config-dir="$amule_conf"
# the libtorrent seed prints its port once its files are checked
coproc lt_seed { exec "$py" "$helper" seed "$state/DemoMagnet.torrent" "$work/seed" 2>"$work/libtorrent.log"; }
pids+=("$lt_seed_PID")
lt_port=""
read -r -t 60 lt_port <&"${lt_seed[0]}" || true
[ -n "$lt_port" ] || { echo "demo: the libtorrent seed did not start: $(cat "$work/libtorrent.log")" >&2; exit 1; }

wait_port "$http_port" nginx
wait_port "$tracker_port" opentracker
wait_port "$aria2_port" aria2c
wait_port "$amule_port" amuled
if ! "$py" "$helper" announced "$announce" "$torrent_hash" "$magnet_hash"; then
  echo "demo: the seeds did not reach the tracker (aria2c: $(tail -n 3 "$work/aria2c.log"))" >&2
  exit 1
fi

http_link="http://127.0.0.1:$http_port/demo.http.bin"
magnet_link="magnet:?xt=urn:btih:$magnet_hash&dn=DemoMagnet&tr=$(
  "$py" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$announce")"
ed2k_link=$(cd "$amule_conf/Incoming" && /usr/bin/alcc demo.ed2k.bin | tr -d '\r\n')
ed2k_link="${ed2k_link%/}sources,127.0.0.1:$amule_port|/"

echo "Local servers on 127.0.0.1: nginx :$http_port, opentracker :$tracker_port, aria2c seed :$aria2_port,"
echo "libtorrent seed :$lt_port, amuled :$amule_port. Downloading into $dl:"
for link in "$http_link" "$state/DemoTorrent.torrent" "$magnet_link" "$ed2k_link"; do echo "  $link"; done
echo
# in the background so that a signal reaches the trap at once; at most 10 minutes
timeout 600 "$nimbera" --data-dir "$state/data" -d "$dl" \
  "$http_link" "$state/DemoTorrent.torrent" "$magnet_link" "$ed2k_link" &
run_pid=$!
pids+=("$run_pid")
status=0
wait "$run_pid" || status=$?
run_pid=""

# ---- check and sum up ----
# check KIND SOURCE_ROOT NAME: compares every file under SOURCE_ROOT/NAME with DL/NAME
failed=0
echo
echo "Summary (SHA-1 of each downloaded file against its source):"
check() {
  local kind=$1 from=$2 name=$3 files=0 bad=0 bytes=0 f rel
  while IFS= read -r -d '' f; do
    rel=${f#"$from"/}
    files=$((files + 1))
    bytes=$((bytes + $(stat -c %s "$f")))
    if [ ! -f "$dl/$rel" ] ||
      [ "$(sha1sum <"$f" | cut -c1-40)" != "$(sha1sum <"$dl/$rel" | cut -c1-40)" ]; then
      bad=$((bad + 1))
      echo "  $kind: $dl/$rel is missing or differs from its source" >&2
    fi
  done < <(find "$from/$name" -type f -print0 | sort -z)
  if [ "$bad" -eq 0 ]; then
    printf '  %-8s %-15s %d file(s), %d bytes: SHA-1 equal\n' "$kind" "$name" "$files" "$bytes"
  else
    printf '  %-8s %-15s %d of %d file(s) missing or different\n' "$kind" "$name" "$bad" "$files"
    failed=$((failed + 1))
  fi
}
check http "$work/www" demo.http.bin
check torrent "$work/seed" DemoTorrent
check magnet "$work/seed" DemoMagnet
check ed2k "$amule_conf/Incoming" demo.ed2k.bin
if [ "$failed" -eq 0 ] && [ "$status" -eq 0 ]; then
  echo "Demo done: all 4 downloads are whole."
  [ -z "$keep" ] || echo "The files are in $keep."
  exit 0
fi
echo "Demo failed: $failed download(s) not whole; the program ended with status $status." >&2
exit 1
