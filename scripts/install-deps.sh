#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need. When every one of
# them is installed already it does nothing (no apt-get, no network), so it is quick to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # Qt 6 and coroutines
  qt6-base-dev qt6-websockets-dev qt6-httpserver-dev qcoro-qt6-dev libgl-dev
  # text boundaries
  libicu-dev
  # databases
  libsqlite3-dev sqlite3
  # media
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev
  libheif-dev libgif-dev libpng-dev libjpeg-dev ffmpeg libheif-examples
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # peak memory of the processes bench_media compares (GNU time)
  time
  # the tests' certificate authority for the loopback TLS server
  openssl
  # the signature check of update archives (Ed25519)
  libssl-dev
  # the end-to-end test presses keys in the real application's window and captures the screen
  xdotool imagemagick
  # the zip utility of the support archive
  zip unzip
  # windows in the tests: an X server for them, and a font for the emoji in the onboarding texts
  xvfb xauth fonts-noto-color-emoji
  # a system tray on that X server, so the tray icon, its menu and the drop-down are tested too
  trayer
)

# The packages not installed yet (dpkg's own database, read locally).
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi
echo "Installing: ${missing[*]}"

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}"
