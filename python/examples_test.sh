#!/usr/bin/env bash
# Runs examples/python/ against an hvx-sim on an ephemeral port, from the
# source tree's package with the library of the build, and checks that each
# wrote its plot.
#   examples_test.sh HVX_SIM LIBRARY PYTHON
set -u
. "$(cd "$(dirname "$0")" && pwd)/start_sim.sh"
sim=$1 lib=$2 py=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-pyexamples.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start_sim "$sim"
[ -n "$target" ] || fail "hvx-sim did not start"

cd "$tmp" || exit 1
export HVX_LIBRARY=$lib PYTHONPATH=$here MPLBACKEND=Agg PYTHONDONTWRITEBYTECODE=1
"$py" "$root/examples/python/capture.py" --target "$target" --count 4 --out capture.png --save run.npy ||
    fail "capture.py"
[ -s capture.png ] && [ -s run.npy ] && [ -s run.json ] || fail "capture.py wrote no plot or no run"
"$py" "$root/examples/python/event_rate.py" --target "$target" --seconds 1.5 --out spectrum.png >events.log ||
    fail "event_rate.py"
cat events.log
grep -q "events in" events.log && [ -s spectrum.png ] || fail "event_rate.py printed no total or wrote no plot"
# At the simulator's default 1000 events/s per channel, 1.5 s gives well over 100 events.
total=$(sed -n 's/^\([0-9]*\) events in .*/\1/p' events.log)
[ "${total:-0}" -ge 100 ] || fail "event_rate.py counted ${total:-no} events"
echo ok
