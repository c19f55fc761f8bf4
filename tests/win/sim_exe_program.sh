#!/usr/bin/env bash
# hvx-sim.exe under Wine as a program: it reports its port on a pipe (the
# line flushed at once) and in a port file under a non-ASCII name, serves a
# connection, stops on Ctrl+C (SIGINT under Wine) with status 0, and exits
# with status 2 on a bad option.
#   sim_exe_program.sh SIM_EXE WINE
set -u
sim=$1 wine=$2
export WINEDEBUG=${WINEDEBUG:--all}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-winsim.XXXXXX")
sim_pid=
trap '[ -n "$sim_pid" ] && kill -KILL "$sim_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

port_file="$tmp/port é 测量.txt"
coproc SIM { exec "$wine" "$sim" --listen 127.0.0.1:0 --port-file "$port_file" 2>&1; }
sim_pid=$SIM_PID
exec {out}<&"${SIM[0]}"
line=
IFS= read -r -t 60 line <&"$out" || fail "no line from hvx-sim.exe within 60 s"
line=${line%$'\r'}
case "$line" in "hvx-sim listening on 127.0.0.1:"*) ;; *) fail "unexpected first line: $line" ;; esac
port=${line##*:}
[ -f "$port_file" ] || fail "no port file under its non-ASCII name; files: $(ls "$tmp")"
[ "$(cat "$port_file")" = "$port" ] || fail "port file holds '$(cat "$port_file")', the line says $port"
[ "$(od -An -c "$port_file" | tr -d ' ')" = "${port}\\n" ] || fail "port file is not 'PORT\\n': $(od -c "$port_file")"
[ "$(ls -A "$tmp" | wc -l)" -eq 1 ] || fail "temporary files left beside the port file: $(ls -A "$tmp")"

# One register read (CMD_REG_READ of register 0) is answered with 4 bytes.
exec {sock}<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to port $port"
printf 'HX10\x01\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00' >&"$sock"
got=$(timeout 30 head -c 4 <&"$sock" | wc -c)
[ "$got" -eq 4 ] || fail "a register read got $got reply bytes, expected 4"
exec {sock}>&-

kill -INT "$sim_pid"
rc=0
wait "$sim_pid" || rc=$?
kill -0 "$sim_pid" 2>/dev/null && fail "hvx-sim.exe still runs after Ctrl+C"
sim_pid=
[ "$rc" -eq 0 ] || fail "exit status $rc after Ctrl+C, expected 0"

rc=0
msg=$("$wine" "$sim" --no-such-option 2>&1 >/dev/null) || rc=$?
[ "$rc" -eq 2 ] || fail "exit status $rc for a bad option, expected 2"
case "$msg" in *"hvx-sim: "*"(try --help)"*) ;; *) fail "bad option message: $msg" ;; esac
echo "hvx-sim.exe: port $port reported on the pipe and in '$(basename "$port_file")', stopped by Ctrl+C with 0"
