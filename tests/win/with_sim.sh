#!/usr/bin/env bash
# Runs a Windows test program under Wine against a native hvx-sim:
#   with_sim.sh SIM WINE PROGRAM [ARGS...]
# The simulator binds an ephemeral port; its target goes to the program in
# HVX_SIM_TARGET. The simulator is stopped by its process id.
set -u
sim=$1 wine=$2
shift 2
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
HVX_SIM_TARGET="127.0.0.1:$port" "$wine" "$@"
