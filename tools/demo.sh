#!/usr/bin/env bash
# The demo: runs the hvx tool against a simulated board.
#   tools/demo.sh BUILD_DIR
# ./run demo builds the library, the simulator and the tool and then runs
# this. It starts hvx-sim on an ephemeral loopback port, shows the board,
# captures a few frames on four channels to demo-out/ (CSV, NumPy with its
# JSON sidecar, an SVG plot), does the same from a run file, saves the board's
# setup, runs a short event capture with progress, says where the files are
# and stops the simulator by its process id; last it says how to start the
# live view, hvx scope, against a simulator.
set -u
build=${1:?usage: tools/demo.sh BUILD_DIR}
build=$(cd "$build" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
sim=$build/sim/hvx-sim
hvx=$build/tools/hvx/hvx
out=demo-out

say() { printf '\n==> %s\n' "$*" >&2; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

[ -x "$sim" ] || fail "no simulator at $sim (build first: ./run demo does)"
[ -x "$hvx" ] || fail "no hvx tool at $hvx (build first: ./run demo does)"
mkdir -p "$out" || fail "cannot create $out/"

# The simulator binds a free port and prints it; it is stopped through its
# process id whatever happens below.
sim_pid=
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
        sim_pid=
    fi
}
trap stop_sim EXIT
trap 'exit 130' INT TERM
coproc SIM { exec "$sim" --listen 127.0.0.1:0 --chips 1 --chip-types AD9653 --event-rate 500; }
sim_pid=$SIM_PID
port=
while IFS= read -r line <&"${SIM[0]}"; do
    case "$line" in *"listening on "*) port=${line##*:}; break ;; esac
done
[ -n "$port" ] || fail "hvx-sim did not start"
# Keep reading the simulator's output so that it never blocks on a full pipe
# (coproc descriptors do not reach background jobs: duplicate it first).
exec {sim_out}<&"${SIM[0]}"
cat <&"$sim_out" >/dev/null &
target=127.0.0.1:$port
say "hvx-sim (pid $sim_pid) is listening on $target"

run() {  # echo the command as a person would type it, then run it
    printf '$ hvx --target %s %s\n' "$target" "$*" >&2
    "$hvx" --target "$target" "$@" || fail "hvx $1 failed"
}

say "The board"
run info

say "Triggers on channels 1-4"
run trig set --channels 1-4 --type RISE --volts 0.05
run trig show --channels 1-4

say "A waveform capture: 8 frames of 1024 samples on channels 1-4"
rm -f "$out"/capture.csv "$out"/capture.npy "$out"/capture.json "$out"/capture.svg
run capture --channels 1-4 --length 1024 --count 8 \
    --out "$out/capture.csv" --out "$out/capture.npy" --plot "$out/capture.svg"

say "The same from a run file (examples/run.toml): setup, run and outputs in one file"
rm -f "$out"/run.npy "$out"/run.json "$out"/run.csv "$out"/run.csv.run.toml "$out"/run.svg
( cd "$out" && run run "$src/examples/run.toml" )
run config save "$out/board.toml"

say "An event capture on channels 1-4 for 3 seconds"
rm -f "$out"/events.bin "$out"/events.csv
run evcap --mode 4 --channels 1-4 --length 64 --duration 3 --out "$out/events.bin" --csv "$out/events.csv"

stop_sim
say "Done. The files:"
for f in capture.csv capture.npy capture.json capture.svg run.npy run.json run.csv run.csv.run.toml run.svg \
    board.toml events.bin events.csv; do
    [ -f "$out/$f" ] || fail "missing $out/$f"
    printf '  %-28s %10d bytes\n' "$(pwd)/$out/$f" "$(wc -c <"$out/$f")"
done
cat <<EOF

  capture.svg   the frames per channel; open it in a browser
  capture.csv   time_us, one column per channel (ADC codes), frame
  capture.npy   uint16 array of frames x channels x samples; capture.json holds the run record
  run.*         the run of examples/run.toml; run.json and run.csv.run.toml carry the applied setup
                and the versions (hvx run run.csv.run.toml repeats the run); run.svg zoomed to the pulse
  board.toml    the board's setup after all this, as a run file (hvx config apply board.toml)
  events.bin    the event records as delivered (layout in docs/cli.md)
  events.csv    one row per event: index, channel, time stamp, samples, header words
EOF

say "Next: the board live in a browser"
cat <<EOF
  Start a simulator and hvx scope against it:
    $sim --listen 127.0.0.1:1069 &
    $hvx --target 127.0.0.1:1069 scope --open
  and open the URL it prints (it carries the access token). On the page turn on external
  input 1 (RISE) or a channel trigger and press Run. Ctrl+C ends the scope, kill %1 the
  simulator; docs/scope.md describes the page.
EOF
