#!/usr/bin/env bash
# Smoke test of the Windows build of hvx under Wine against a native hvx-sim:
#   wine_smoke.sh HVX_EXE HVX_SIM
# Runs `info`, a small capture to CSV and NPY, usage errors, an event capture,
# a run file (`run`) and a board search (`list`), and checks exit statuses and
# output. WINE names the Wine loader (default: wine64 on
# the PATH, else /usr/lib/wine/wine64). The simulator binds an ephemeral port
# and is stopped by its process id.
set -u
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") sim=$2
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
export WINEDEBUG=${WINEDEBUG:--all}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-wine.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

coproc SIM { exec "$sim" --listen 127.0.0.1:0 --chips 1 --chip-types AD9653; }
sim_pid=$SIM_PID
port=
while IFS= read -r line <&"${SIM[0]}"; do
    case "$line" in *"listening on "*) port=${line##*:}; break ;; esac
done
[ -n "$port" ] || { echo "hvx-sim did not report its port"; exit 1; }
# Keep reading the simulator's output so that it never blocks on a full pipe
# (coproc descriptors do not reach background jobs: duplicate it first).
exec {sim_out}<&"${SIM[0]}"
cat <&"$sim_out" >/dev/null &
target=127.0.0.1:$port

passed=0 failed=0
expect() {  # expect NAME STATUS PATTERN -- ARGS...: runs hvx.exe ARGS in $tmp
    local name=$1 status=$2 pattern=$3; shift 4
    local rc
    (cd "$tmp" && "$wine" "$exe" --target "$target" "$@") >"$tmp/out.txt" 2>"$tmp/err.txt"
    rc=$?
    tr -d '\r' <"$tmp/out.txt" >"$tmp/out.lf"; tr -d '\r' <"$tmp/err.txt" >"$tmp/err.lf"
    if [ "$rc" -eq "$status" ] && grep -Eq "$pattern" "$tmp/out.lf" "$tmp/err.lf"; then
        passed=$((passed + 1)); echo "ok   $name"
    else
        failed=$((failed + 1)); echo "FAIL $name (exit $rc, want $status; pattern '$pattern')"
        sed 's/^/     out: /' "$tmp/out.lf" | tail -n 20; sed 's/^/     err: /' "$tmp/err.lf" | tail -n 20
    fi
}

expect "info" 0 '^board server +0x' -- info
expect "testmode" 0 '^test mode on' -- adc testmode on
# External input 1 on: the simulator captures a frame at every trigger period.
expect "exttrig" 0 '^input 1  RISE' -- exttrig set --input 1 --mode RISE
expect "capture" 0 '^capture: RUN_OK, 2 of 2 frames saved, 2 channels' -- \
    capture --channels 1-2 --length 256 --count 2 --out w.csv --out w.npy
lines=$(tr -d '\r' <"$tmp/w.csv" 2>/dev/null | grep -vc '^#')
if [ "$lines" -eq 513 ] && [ -f "$tmp/w.npy" ] && [ -f "$tmp/w.json" ]; then
    passed=$((passed + 1)); echo "ok   capture files"
else
    failed=$((failed + 1)); echo "FAIL capture files ($lines CSV lines)"; ls -la "$tmp"
fi
# Channel 1, frame 1, sample 0 of the test pattern: (97 + 1009) mod 65536.
row=$(tr -d '\r' <"$tmp/w.csv" | grep -v '^#' | sed -n '258p')
if [ "$(echo "$row" | cut -d, -f2,4)" = "1106,1" ]; then
    passed=$((passed + 1)); echo "ok   capture values"
else
    failed=$((failed + 1)); echo "FAIL capture values: '$row'"
fi
expect "usage error" 2 '^hvx: --channels' -- capture --channels 0 --discard
expect "no HDF5" 2 'without HDF5' -- capture --out w.h5
expect "evcap" 0 '^evcap: RUN_OK' -- evcap --mode 4 --samples 16 --duration 1.5 --out ev.bin
# A run file: the setup is applied and the run's outputs carry it.
printf '[window]\npre = 120\n[run]\nkind = "capture"\nchannels = "1"\nlength = 128\ncount = 1\n[output]\nfiles = ["r.npy"]\n' \
    >"$tmp/r.toml"
expect "run" 0 '^capture: RUN_OK, 1 of 1 frame saved, 1 channel' -- run r.toml
if tr -d '\r' <"$tmp/r.json" 2>/dev/null | grep -q '"pre": 120'; then
    passed=$((passed + 1)); echo "ok   run setup carried"
else
    failed=$((failed + 1)); echo "FAIL run setup carried"; ls -la "$tmp"
fi
expect "list" 0 "^127\.0\.0\.1:$port +server 0x" -- list --subnet 127.0.0.1/32 --port "$port" --timeout 2000

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
