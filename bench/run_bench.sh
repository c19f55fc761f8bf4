#!/usr/bin/env bash
# Runs every benchmark suite against hvx-sim and prints one table of figures:
# each library figure beside its floor measured in the same run.
#
#   bench/run_bench.sh BUILD_DIR           the full run (./run bench builds
#                                          BUILD_DIR in Release first)
#   bench/run_bench.sh --smoke BUILD_DIR   every benchmark once on small sizes,
#                                          as a test: fails only when a
#                                          benchmark fails, never on a figure
#
# Environment: HVX_BENCH_CPUS="a,b" (client core, server core),
# HVX_BENCH_REPS (repetitions, default 15), HVX_BENCH_MIN_TIME (seconds per
# repetition, default 0.3), HVX_BENCH_KEEP=1 keeps the raw output.
# The simulators run on ephemeral ports and are stopped by their process ids.
set -u

SMOKE=0
if [ "${1:-}" = "--smoke" ]; then SMOKE=1; shift; fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 [--smoke] BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
SIM=$BUILD/sim/hvx-sim
BENCH=$BUILD/bench/hvx-bench
PROBE=$BUILD/bench/hvx-bench-probe
for p in "$SIM" "$BENCH" "$PROBE"; do
    [ -x "$p" ] || { echo "run_bench: $p is missing (build $BUILD first)" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "run_bench: python3 is needed for the table" >&2; exit 1; }

OUT=$(mktemp -d "${TMPDIR:-/tmp}/hvx-bench.XXXXXX")
SIM_PIDS=()
cleanup() {
    local p
    for p in "${SIM_PIDS[@]}"; do
        kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null
    done
    if [ "${HVX_BENCH_KEEP:-0}" = 1 ] || [ "${FAILED:-0}" = 1 ]; then
        echo "run_bench: raw output kept in $OUT" >&2
    else
        rm -rf "$OUT"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
FAILED=0
say() { printf '==> %s\n' "$*" >&2; }

# start_sim NAME OPTIONS...: starts hvx-sim on an ephemeral loopback port and
# reads the port from the line it prints once it listens. Sets SIM_PID and
# SIM_TARGET; the rest of its output goes to $OUT/NAME.log. SIM_PREFIX is a
# command to run it under (callgrind).
SIM_PREFIX=(env)
start_sim() {
    local name=$1 line fd
    shift
    exec {fd}< <(exec "${SIM_PREFIX[@]}" "$SIM" --listen 127.0.0.1:0 "$@" 2>&1)
    SIM_PID=$!
    SIM_PIDS+=("$SIM_PID")
    SIM_TARGET=
    while IFS= read -r line <&"$fd"; do
        case $line in
            *"listening on "*) SIM_TARGET=${line##*listening on }; break ;;
            *) printf '%s\n' "$line" >>"$OUT/$name.log" ;;
        esac
    done
    cat <&"$fd" >>"$OUT/$name.log" &
    exec {fd}<&-
    if [ -z "$SIM_TARGET" ]; then
        echo "run_bench: hvx-sim did not start:" >&2
        cat "$OUT/$name.log" >&2
        FAILED=1
        exit 1
    fi
}

stop_sim() {  # stop_sim PID
    kill -TERM "$1" 2>/dev/null && wait "$1" 2>/dev/null
    local keep=() p
    for p in "${SIM_PIDS[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done
    SIM_PIDS=("${keep[@]}")
}

rss_kib() {  # rss_kib PID: resident set of a process in KiB
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo -1
}

EXTRA=()
if [ $SMOKE = 1 ]; then
    export HVX_BENCH_SMOKE=1
    EXTRA=(--separate)  # the smoke runs every benchmark there is
    EVENT_BYTES=$((256 * 1024))
    REPS=1
    MIN_TIME=0.001
else
    unset HVX_BENCH_SMOKE
    EVENT_BYTES=$((256 * 1024 * 1024))
    REPS=${HVX_BENCH_REPS:-15}
    MIN_TIME=${HVX_BENCH_MIN_TIME:-0.3}
fi

# Options of the simulator the figures are measured against: frames as fast
# as it can make them, and event runs that write EVENT_BYTES of records and
# then end.
SIM_OPTS=(--seed 1 --trigger-rate 1000000000 --event-total-bytes "$EVENT_BYTES")

say "starting hvx-sim"
start_sim sim "${SIM_OPTS[@]}"
MAIN_PID=$SIM_PID
MAIN_TARGET=$SIM_TARGET

say "running the benchmarks against $MAIN_TARGET (repetitions: $REPS)"
"$BENCH" --target="$MAIN_TARGET" --sim-pid="$MAIN_PID" "${EXTRA[@]}" \
    --benchmark_repetitions="$REPS" --benchmark_min_time="$MIN_TIME" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$OUT/bench.json" --benchmark_out_format=json \
    >"$OUT/bench.log" 2>&1
rc=$?
if [ $rc -ne 0 ] || [ ! -s "$OUT/bench.json" ]; then
    echo "run_bench: hvx-bench failed ($rc):" >&2
    tail -n 40 "$OUT/bench.log" >&2
    FAILED=1
    exit 1
fi

say "measuring the caller's memory"
for probe in mem-read readout; do
    if ! "$PROBE" "$probe" "$MAIN_TARGET" >"$OUT/probe-$probe.json" 2>>"$OUT/probe.log"; then
        echo "run_bench: hvx-bench-probe $probe failed:" >&2
        tail -c 2000 "$OUT/probe.log" >&2
        FAILED=1
        exit 1
    fi
done
stop_sim "$MAIN_PID"

say "measuring the simulator's footprint"
start_sim footprint --seed 1 --trigger-rate 1000000000
FP_PID=$SIM_PID
idle=$(rss_kib "$FP_PID")
if ! "$PROBE" capture "$SIM_TARGET" >"$OUT/probe-capture.json" 2>>"$OUT/probe.log"; then
    echo "run_bench: hvx-bench-probe capture failed" >&2
    FAILED=1
    exit 1
fi
after=$(rss_kib "$FP_PID")
printf '{"figure": "sim_footprint", "idle_kib": %s, "after_kib": %s}\n' "$idle" "$after" \
    >"$OUT/probe-footprint.json"
stop_sim "$FP_PID"

if [ $SMOKE = 0 ]; then
    if command -v valgrind >/dev/null; then
        say "counting instructions with callgrind"
        REG_N=20000
        MEM_MIB=256
        # The library: instructions inside hvx_reg_read / hvx_mem_read.
        start_sim callgrind --seed 1
        CG_PID=$SIM_PID
        valgrind --tool=callgrind --toggle-collect=hvx_reg_read \
            --callgrind-out-file="$OUT/callgrind.reg" \
            "$PROBE" reg-loop "$SIM_TARGET" "$REG_N" >/dev/null 2>>"$OUT/callgrind.log"
        valgrind --tool=callgrind --toggle-collect=hvx_mem_read \
            --callgrind-out-file="$OUT/callgrind.mem" \
            "$PROBE" mem-loop "$SIM_TARGET" "$MEM_MIB" >/dev/null 2>>"$OUT/callgrind.log"
        stop_sim "$CG_PID"
        # The simulator: instructions of its connection threads (Server::serve)
        # for the same workloads; the profile is written when it exits.
        for w in reg mem; do
            SIM_PREFIX=(valgrind --tool=callgrind "--toggle-collect=hvx::sim::Server::serve*"
                        "--callgrind-out-file=$OUT/callgrind.sim-$w")
            start_sim "callgrind-sim-$w" --seed 1
            SIM_PREFIX=(env)
            CG_PID=$SIM_PID
            if [ $w = reg ]; then
                "$PROBE" reg-loop "$SIM_TARGET" "$REG_N" >/dev/null 2>>"$OUT/callgrind.log"
            else
                "$PROBE" mem-loop "$SIM_TARGET" "$MEM_MIB" >/dev/null 2>>"$OUT/callgrind.log"
            fi
            stop_sim "$CG_PID"
        done
        printf '{"figure": "instructions", "reg_reads": %s, "mem_mib": %s}\n' "$REG_N" "$MEM_MIB" \
            >"$OUT/probe-instructions.json"
    else
        say "valgrind is not installed: no instruction counts"
    fi
fi

ARGS=("$OUT")
[ $SMOKE = 1 ] && ARGS+=(--smoke)
python3 "$HERE/report.py" "${ARGS[@]}" | tee "$BUILD/bench-table.md"
rc=${PIPESTATUS[0]}
[ $rc -ne 0 ] && FAILED=1
exit $rc
