#!/usr/bin/env bash
# Runs a Windows test program under Wine against a simulator:
#   with_sim.sh SIM WINE PROGRAM [ARGS...]          a native hvx-sim
#   with_sim.sh --wine SIM_EXE WINE PROGRAM [ARGS...]  hvx-sim.exe under Wine
# The simulator binds an ephemeral port; its target goes to the program in
# HVX_SIM_TARGET. With --wine the program is also told where hvx-sim.exe is
# (HVX_SIM), so that a test with options of its own starts one itself. The
# simulator is stopped by its process id, and must then be gone. A test
# program that ends before its tests finished fails (whole_run.sh).
set -u
if [ "${1:-}" = "--wine" ]; then
    exec_mode=wine
    shift
else
    exec_mode=native
fi
sim=$1 wine=$2
shift 2
# The program fails when it ends before its tests finished (whole_run.sh).
whole_run=$(cd "$(dirname "$0")" && pwd)/whole_run.sh

if [ "$exec_mode" = native ]; then
    coproc SIM { exec "$sim" --listen 127.0.0.1:0; }
    sim_pid=$SIM_PID
    trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT
    # A background job does not inherit the coprocess's descriptors: take a copy.
    exec {out}<&"${SIM[0]}"
    port=
    while IFS= read -r line <&"$out"; do
        case "$line" in *"listening on "*) port=${line##*:}; break ;; esac
    done
    [ -n "$port" ] || { echo "hvx-sim did not report its port" >&2; exit 1; }
    # Keep reading the simulator's output so that it never blocks on the pipe.
    cat <&"$out" >/dev/null &
    HVX_SIM_TARGET="127.0.0.1:$port" "$whole_run" "$wine" "$@"
    exit
fi

# hvx-sim.exe under Wine. The Wine loader becomes the Windows process, so
# its process id is the simulator's. It reports its port through a port
# file; its output goes to a log shown when something fails.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-winsim.XXXXXX")
sim_pid=
stop_sim() {
    [ -n "$sim_pid" ] || return 0
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    if kill -0 "$sim_pid" 2>/dev/null; then
        echo "hvx-sim.exe (pid $sim_pid) is still running after kill" >&2
        kill -KILL "$sim_pid" 2>/dev/null
        return 1
    fi
    sim_pid=
}
trap 'stop_sim; rm -rf "$tmp"' EXIT
"$wine" "$sim" --listen 127.0.0.1:0 --port-file "$tmp/port" </dev/null >"$tmp/log" 2>&1 &
sim_pid=$!
port=
deadline=$((SECONDS + 60))  # Wine may take a while to start the first program
while [ $SECONDS -lt $deadline ]; do
    if [ -s "$tmp/port" ]; then port=$(tr -dc 0-9 <"$tmp/port"); break; fi
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "hvx-sim.exe did not write its port file; its output:" >&2
    cat "$tmp/log" >&2
    exit 1
fi
HVX_SIM_TARGET="127.0.0.1:$port" HVX_SIM="$sim" "$whole_run" "$wine" "$@"
rc=$?
stop_sim || rc=1
[ $rc -eq 0 ] || { echo "hvx-sim.exe output:" >&2; cat "$tmp/log" >&2; }
exit $rc
