#!/usr/bin/env bash
# Runs the soak program under valgrind memcheck against a simulator of its
# own, and fails on any memcheck error or leak (definite, indirect or
# possible) as well as on any wrong result.
#
#   tests/soak/run_soak.sh BUILD_DIR [soak options, e.g. --exchanges 10000 --runs 10 --event-seconds 5]
#
# The simulator listens on an ephemeral loopback port, which is read from the
# line it prints once it listens; it is stopped through its PID.
set -euo pipefail

build=${1:?usage: run_soak.sh BUILD_DIR [soak options]}
shift
sim=$build/sim/hvx-sim
soak=$build/tests/soak/soak
for f in "$sim" "$soak"; do
    [[ -x $f ]] || { echo "run_soak: $f not built" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "run_soak: valgrind is not installed" >&2; exit 2; }

tmp=$(mktemp -d)
sim_pid=
drain_pid=
cleanup() {
    if [[ -n $sim_pid ]]; then kill -KILL "$sim_pid" 2>/dev/null || true; fi
    if [[ -n $drain_pid ]]; then kill "$drain_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

start=$(date +%s.%N)
# A small ring at 2000 events per second of 16 samples: the writer passes the
# ring end about every 1.25 s.
mkfifo "$tmp/out"
"$sim" --listen 127.0.0.1:0 --small-ring --event-rate 2000 --event-length 16 \
    >"$tmp/out" 2>"$tmp/sim.err" &
sim_pid=$!
exec 3<"$tmp/out"
line=
if ! read -r -t 10 line <&3; then
    echo "run_soak: hvx-sim did not report its port" >&2
    cat "$tmp/sim.err" >&2
    exit 1
fi
# Keep its standard output drained.
cat <&3 >/dev/null &
drain_pid=$!
exec 3<&-
port=${line##*:}
[[ $line == "hvx-sim listening on 127.0.0.1:"* && $port =~ ^[0-9]+$ ]] || {
    echo "run_soak: unexpected first line from hvx-sim: $line" >&2
    exit 1
}
echo "run_soak: hvx-sim (pid $sim_pid) on 127.0.0.1:$port"

status=0
valgrind --tool=memcheck --error-exitcode=3 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible \
    --log-file="$tmp/memcheck.log" \
    "$soak" "127.0.0.1:$port" "$@" || status=$?

kill -TERM "$sim_pid"
sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=
end=$(date +%s.%N)

echo "run_soak: valgrind summary:"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|All heap blocks|in use at exit" \
    "$tmp/memcheck.log" | sed 's/^==[0-9]*== */    /'
if [[ $status -ne 0 ]]; then
    echo "run_soak: the soak failed (status $status); memcheck log:" >&2
    cat "$tmp/memcheck.log" >&2
fi
if [[ -s $tmp/sim.err ]]; then
    echo "run_soak: hvx-sim reported:" >&2
    cat "$tmp/sim.err" >&2
    [[ $status -ne 0 ]] || status=1
fi
if [[ $sim_status -ne 0 ]]; then
    echo "run_soak: hvx-sim exited with status $sim_status" >&2
    [[ $status -ne 0 ]] || status=1
fi
awk -v s="$start" -v e="$end" -v st="$status" 'BEGIN { printf "run_soak: wall time %.1f s, status %d\n", e - s, st }'
exit "$status"
