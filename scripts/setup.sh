#!/usr/bin/env bash
# Installs every Debian package the build, the tests and their real counterparts need.
# Idempotent: does nothing (quietly) when everything is already installed.
set -euo pipefail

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
  nlohmann-json3-dev
  # test counterparts and oracles
  ffmpeg nginx-light openssl gzip coreutils python3 strace curl
  # format check
  clang-format
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
