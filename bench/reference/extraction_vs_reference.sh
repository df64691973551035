#!/usr/bin/env bash
# Body extraction against an independent reader, alternated in one run: the application's
# extraction with its log line (BM_ExtractBody/mix of bench_monitor, the log center writing to a
# real file) and the reference reader (typedstream_text.py, CPython) over the same 49 archived
# bodies, ROUNDS rounds (default 5), ours first in even rounds and the reference first in odd
# ones. Prints each round's time per body and min/median/max of both and of their ratio.
#
#   bash bench/reference/extraction_vs_reference.sh [ROUNDS]     (BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
ROUNDS=${1:-5}
BODIES=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-bodies-XXXXXX")
trap 'rm -rf "$BODIES"' EXIT
"$BUILD/bench/bench_monitor" --write-bodies "$BODIES"

ours() {
  "$BUILD/bench/bench_monitor" --benchmark_filter='BM_ExtractBody/mix$' --benchmark_min_time=0.5 \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]
assert b["dropped_lines"] == 0, "log lines were dropped"
print(b["real_time"] * {"us": 1e3, "ns": 1.0, "ms": 1e6}[b["time_unit"]])'
}
reference() { python3 bench/reference/typedstream_text.py "$BODIES" --min-time 0.5 | sed -n 's/^ns_per_body //p'; }

OURS=() REF=()
for ((r = 0; r < ROUNDS; r++)); do
  if ((r % 2 == 0)); then o=$(ours); f=$(reference); else f=$(reference); o=$(ours); fi
  OURS+=("$o") REF+=("$f")
  printf 'round %d: ours %.0f ns per body, reference %.0f ns per body, %.2fx\n' "$r" "$o" "$f" "$(python3 -c "print($f / $o)")"
done
python3 - "${OURS[*]}" "${REF[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
ref = [float(x) for x in sys.argv[2].split()]
ratio = [f / o for o, f in zip(ours, ref)]
def mmm(v, fmt):
    return " / ".join(fmt % x for x in (min(v), statistics.median(v), max(v)))
print("ours, ns per body (min / median / max):      ", mmm(ours, "%.0f"))
print("reference, ns per body (min / median / max): ", mmm(ref, "%.0f"))
print("throughput ours / reference (min / median / max):", mmm(ratio, "%.2fx"))
PY
