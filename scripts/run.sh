#!/usr/bin/env bash
# Installs what is missing, builds the application and its stand-in tools (not the tests or the
# benchmarks) and starts tidewire. A later start only checks that nothing is missing and that the
# build is current.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
cmake --build "$BUILD_DIR" --target tidewire_runtime --parallel "$(nproc)" | grep -v '^ninja: no work to do' || true
exec "./$BUILD_DIR/app/tidewire" "$@"
