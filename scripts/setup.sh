#!/usr/bin/env bash
# Installs every Debian package the build, the tests and their real counterparts need.
# Idempotent and quick: once every package was found installed, a stamp keyed by the
# package list skips the check until the list changes. Messages go to stderr; apt's
# output goes to a log file that is shown only when it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

PACKAGES=(
  # build
  cmake ninja-build g++ ccache pkg-config
  libgtest-dev libgmock-dev
  # engine
  libssl-dev zlib1g-dev libexpat1-dev
  # player library
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libass-dev libuchardet-dev
  # application side
  nlohmann-json3-dev libcurl4-openssl-dev libpcre2-dev
  # Wi-Fi share client: folder lists are read as XML documents
  libxml2-dev
  # UI layer: drawing, text, images, the pinned CJK font
  libcairo2-dev libpango1.0-dev libgdk-pixbuf-2.0-dev fonts-noto-cjk
  # video surface: EGL surfaceless with OpenGL ES 2 (Mesa, llvmpipe without a GPU)
  libegl-dev libgles-dev libegl1-mesa-dev libgl1-mesa-dri
  # test counterparts and oracles
  ffmpeg nginx-light openssl gzip coreutils python3 python3-cryptography strace curl opentracker
  python3-libtorrent transmission-cli mktorrent amule-daemon amule-utils
  aria2 transmission-daemon
  vsftpd
  # ip and tc for the eMule stream test's netem namespace
  iproute2
  # format check
  clang-format
  # desktop host, and the virtual display of its tests
  libgtk-3-dev libwebkit2gtk-4.1-dev libopenal-dev xvfb xauth xdotool
)

stamp_dir="$root/build"
stamp="$stamp_dir/.setup-stamp"
key=$(printf '%s\n' "${PACKAGES[@]}" | sha1sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  mkdir -p "$stamp_dir"
  log="$stamp_dir/setup.log"
  echo "setup: installing ${missing[*]} (log: $log)" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Wait for a package lock held by another process instead of failing.
  apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
  if ! { $SUDO apt-get "${apt_opts[@]}" update -qq &&
         $SUDO apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: installing packages failed" >&2
    exit 1
  fi
fi
mkdir -p "$stamp_dir"
echo "$key" >"$stamp"
