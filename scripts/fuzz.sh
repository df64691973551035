#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a short while, from
# the seed corpus checked in under bench/fuzz/corpus/<target> (read only; new inputs go to a
# scratch folder). Exits non-zero when a target crashes or a sanitizer reports an error.
#   FUZZ_SECONDS   seconds for each of the longer runs (default 20)
#   FUZZ_SHORT     seconds for each of the short runs (default 5)
#   FUZZ_KEEP      a folder to keep each run's new inputs in, to grow the checked-in corpora
#                  (merge them with: fuzz_<target> -merge=1 bench/fuzz/corpus/<target> <folder>)
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_DIR="${FUZZ_DIR:-build-fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
FUZZ_SHORT="${FUZZ_SHORT:-5}"
CXX=clang++ cmake -S bench/fuzz -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$FUZZ_DIR" --parallel 6 >/dev/null
# The targets log through the log center, and the CRM link's downloads and script files go to the
# temporary folder: keep both out of the real HOME and /tmp.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# target:seconds
targets=(
  "attributed_body:$FUZZ_SECONDS"
  "metadata_block:$FUZZ_SECONDS"
  "redaction:$FUZZ_SECONDS"
  "property_list:$FUZZ_SHORT"
  "settings_file:$FUZZ_SHORT"
  "state_store:$FUZZ_SHORT"
  "png_chunks:$FUZZ_SHORT"
  "ws_frames:$FUZZ_SHORT"
)
for entry in "${targets[@]}"; do
  target="${entry%%:*}"
  seconds="${entry##*:}"
  corpus="$scratch/corpus-$target"
  [ -n "${FUZZ_KEEP:-}" ] && corpus="$FUZZ_KEEP/$target"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$FUZZ_DIR/crash-$target-")
  [ -f "bench/fuzz/$target.dict" ] && args+=(-dict="bench/fuzz/$target.dict")
  seeds=()
  [ -d "bench/fuzz/corpus/$target" ] && seeds+=("bench/fuzz/corpus/$target")
  echo "fuzz: $target for ${seconds}s"
  if ! HOME="$scratch" TMPDIR="$scratch" "$FUZZ_DIR/fuzz_$target" "${args[@]}" "$corpus" "${seeds[@]}" \
      >"$scratch/$target.log" 2>&1; then
    tail -n 40 "$scratch/$target.log"
    echo "fuzz: $target FAILED (artifacts in $FUZZ_DIR)" >&2
    exit 1
  fi
  grep -E "^Done|#[0-9]+.*DONE" "$scratch/$target.log" | tail -n 1 || true
done
