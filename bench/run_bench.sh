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
# repetition, default 0.3), HVX_BENCH_BUSY_US (spin budget of the busy-poll
# pair, default 200), HVX_BENCH_FILTER (a --benchmark_filter for the main
# suite, to measure some pairs again), HVX_BENCH_KEEP=1 keeps the raw output.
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

# The commit measured, taken before anything runs (a commit made during the
# run is not what was built); uncommitted changes are said.
COMMIT=$(git -C "$HERE" log -1 --format='%h %s' 2>/dev/null | cut -c1-72)
[ -n "$COMMIT" ] && [ -n "$(git -C "$HERE/.." status --porcelain --untracked-files=no 2>/dev/null)" ] &&
    COMMIT="$COMMIT (with uncommitted changes)"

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

if [ $SMOKE = 1 ]; then
    export HVX_BENCH_SMOKE=1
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

# run_bench_suite NAME ARGS...: one hvx-bench run, its JSON in $OUT/NAME.json
# and its pairs in $OUT/pairs-NAME.json. A benchmark that failed (a transfer
# failed, bytes that do not match the test pattern) fails this script once
# the table is printed; no JSON at all fails it at once.
BENCH_RC=0
run_bench_suite() {
    local name=$1 rc
    shift
    "$BENCH" "$@" --pairs-out="$OUT/pairs-$name.json" \
        --benchmark_repetitions="$REPS" --benchmark_min_time="$MIN_TIME" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$OUT/$name.json" --benchmark_out_format=json \
        >"$OUT/$name.log" 2>&1
    rc=$?
    if [ $rc -ne 0 ] || [ ! -s "$OUT/$name.json" ]; then
        echo "run_bench: hvx-bench ($name) failed ($rc):" >&2
        sed 's/^!*//' "$OUT/$name.log" | grep -v '^#' | tail -n 40 >&2
        FAILED=1
        BENCH_RC=1
        [ -s "$OUT/$name.json" ] || exit 1
    fi
}

say "running the benchmarks against $MAIN_TARGET (repetitions: $REPS)"
FILTER=()
[ -n "${HVX_BENCH_FILTER:-}" ] && FILTER=(--benchmark_filter="$HVX_BENCH_FILTER")
run_bench_suite bench --target="$MAIN_TARGET" --sim-pid="$MAIN_PID" "${FILTER[@]}"

say "measuring the caller's memory"
for probe in mem-read readout readout-all; do
    if ! "$PROBE" "$probe" "$MAIN_TARGET" >"$OUT/probe-$probe.json" 2>>"$OUT/probe.log"; then
        echo "run_bench: hvx-bench-probe $probe failed:" >&2
        tail -c 2000 "$OUT/probe.log" >&2
        FAILED=1
        exit 1
    fi
done
stop_sim "$MAIN_PID"

# The busy-poll pair against a simulator that spins for requests, when this
# hvx-sim has the option; otherwise its floors alone.
BUSY_US=${HVX_BENCH_BUSY_US:-200}
if "$SIM" --help 2>&1 | grep -q -- '--busy-poll'; then
    say "running the busy-poll pair (spin budget $BUSY_US us)"
    start_sim busy "${SIM_OPTS[@]}" --busy-poll "$BUSY_US"
    run_bench_suite busy --busy-poll-us="$BUSY_US" --target="$SIM_TARGET" --sim-pid="$SIM_PID"
    stop_sim "$SIM_PID"
    sim_busy=true
else
    say "running the busy-poll floors (this hvx-sim has no --busy-poll)"
    run_bench_suite busy --busy-poll-us="$BUSY_US"
    sim_busy=false
fi
printf '{"figure": "busy_poll", "spin_us": %s, "sim_busy_poll": %s}\n' "$BUSY_US" "$sim_busy" \
    >"$OUT/probe-busy.json"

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
            SIM_PREFIX=(valgrind --tool=callgrind "--toggle-collect=hvx::sim::Server::serve(*"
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
HVX_BENCH_COMMIT=$COMMIT python3 "$HERE/report.py" "${ARGS[@]}" | tee "$BUILD/bench-table.md"
rc=${PIPESTATUS[0]}
[ $rc -ne 0 ] && FAILED=1
[ $BENCH_RC -ne 0 ] && FAILED=1 && rc=1
exit $rc
