#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a short while.
# Exits non-zero when a target crashes or a sanitizer reports an error.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_DIR="${FUZZ_DIR:-build-fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
CXX=clang++ cmake -S bench/fuzz -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$FUZZ_DIR" --parallel 6 >/dev/null
# The targets log through the log center: keep that out of the real HOME.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for target in attributed_body metadata_block; do
  mkdir -p "$scratch/corpus-$target"
  echo "fuzz: $target for ${FUZZ_SECONDS}s"
  if ! HOME="$scratch" "$FUZZ_DIR/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 \
      -dict="bench/fuzz/$target.dict" -artifact_prefix="$FUZZ_DIR/crash-$target-" \
      "$scratch/corpus-$target" >"$scratch/$target.log" 2>&1; then
    tail -n 40 "$scratch/$target.log"
    echo "fuzz: $target FAILED (artifacts in $FUZZ_DIR)" >&2
    exit 1
  fi
  grep -E "^Done|#[0-9]+.*DONE" "$scratch/$target.log" | tail -n 1 || true
done
