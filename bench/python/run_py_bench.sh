#!/usr/bin/env bash
# Runs the Python benchmarks (bench_py.py) against an hvx-sim of their own and
# prints their table, also written to BUILD_DIR/bench-python-table.md.
#
#   bench/python/run_py_bench.sh BUILD_DIR           the full run
#   bench/python/run_py_bench.sh --smoke BUILD_DIR   every pair once on small
#                                                    sizes, as a test: fails
#                                                    only when a benchmark fails
#
# Environment: HVX_BENCH_CPUS="a,b" (client core, server core; default the
# second and fourth allowed core for the client, the third for the server),
# HVX_BENCH_ITERATIONS (default 15),
# HVX_BENCH_KEEP=1 keeps the raw JSON and the simulator's log.
set -u
SMOKE=()
if [ "${1:-}" = "--smoke" ]; then SMOKE=(--smoke); shift; fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 [--smoke] BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SIM=$BUILD/sim/hvx-sim
LIB=$BUILD/libhvx.so.1
CPATH=$BUILD/bench/python/libhvx_bench_cpath.so
for p in "$SIM" "$LIB" "$CPATH"; do
    [ -e "$p" ] || { echo "run_py_bench: $p is missing (build $BUILD first)" >&2; exit 1; }
done
COMMIT=$(git -C "$HERE" log -1 --format='%h %s' 2>/dev/null | cut -c1-72)

OUT=$(mktemp -d "${TMPDIR:-/tmp}/hvx-pybench.XXXXXX")
SIM_PID=
cleanup() {
    if [ -n "$SIM_PID" ]; then kill -TERM "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; fi
    if [ "${HVX_BENCH_KEEP:-0}" = 1 ]; then echo "run_py_bench: raw output kept in $OUT" >&2; else rm -rf "$OUT"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Event runs of EVENT_BYTES of records, then the end of the run; frames as
# fast as the simulator makes them.
if [ ${#SMOKE[@]} -gt 0 ]; then EVENT_BYTES=$((256 * 1024)); else EVENT_BYTES=$((64 * 1024 * 1024)); fi
exec {fd}< <(exec "$SIM" --listen 127.0.0.1:0 --seed 1 --trigger-rate 1000000000 \
    --event-total-bytes "$EVENT_BYTES" 2>&1)
SIM_PID=$!
TARGET=
while IFS= read -r line <&"$fd"; do
    case $line in *"listening on "*) TARGET=${line##*listening on }; break ;; esac
done
[ -n "$TARGET" ] || { echo "run_py_bench: hvx-sim did not start" >&2; exit 1; }
cat <&"$fd" >"$OUT/sim.log" &
exec {fd}<&-

# Placement as in the C benchmarks, every simulator thread on the server
# core, with one difference: the package runs threads of its own (the event
# run's worker, the capture's page writer), so the client side gets two cores
# where there are four or more (the C sides run on one thread either way).
# HVX_BENCH_CPUS="a,b" puts the client on core a alone and the server on b.
PIN=()
IFS=, read -r -a cpus <<<"${HVX_BENCH_CPUS:-}"
client=
if [ ${#cpus[@]} -eq 2 ]; then
    client=${cpus[0]} server=${cpus[1]}
else
    mapfile -t allowed < <(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
    if [ ${#allowed[@]} -ge 4 ]; then client="${allowed[1]},${allowed[3]}" server=${allowed[2]}
    elif [ ${#allowed[@]} -eq 3 ]; then client=${allowed[1]} server=${allowed[2]}
    elif [ ${#allowed[@]} -eq 2 ]; then client=${allowed[0]} server=${allowed[1]}
    fi
fi
if [ -n "$client" ] && command -v taskset >/dev/null; then
    taskset -a -c -p "$server" "$SIM_PID" >/dev/null
    PIN=(taskset -c "$client")
    PLACEMENT="client cores $client, server core $server"
else
    PLACEMENT="not pinned"
fi

echo "==> running the Python benchmarks against $TARGET ($PLACEMENT)" >&2
HVX_LIBRARY=$LIB PYTHONPATH=$ROOT/python PYTHONDONTWRITEBYTECODE=1 "${PIN[@]}" /usr/bin/python3 \
    "$HERE/bench_py.py" --target "$TARGET" --cpath "$CPATH" --iterations "${HVX_BENCH_ITERATIONS:-15}" \
    "${SMOKE[@]}" --json "$OUT/figures.json" >"$OUT/bench.log" 2>&1
rc=$?
if [ $rc -ne 0 ]; then
    echo "run_py_bench: bench_py.py failed ($rc):" >&2
    tail -n 40 "$OUT/bench.log" >&2
    exit 1
fi
HVX_BENCH_COMMIT=$COMMIT HVX_BENCH_PLACEMENT=$PLACEMENT /usr/bin/python3 "$HERE/report_py.py" \
    "$OUT/figures.json" "${SMOKE[@]}" | tee "$BUILD/bench-python-table.md"
exit "${PIPESTATUS[0]}"
