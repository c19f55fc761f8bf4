#!/usr/bin/env bash
# Installs the project into a temporary prefix, builds the examples against
# the installed package both ways (CMake find_package, and pkg-config with cc
# and with the examples' Makefile), and runs them and the installed hvx
# against an hvx-sim on an ephemeral port.
#   test_examples.sh BUILD_DIR SOURCE_DIR HVX_SIM
set -u
build=$1 src=$2 sim=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-examples.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

passed=0 failed=0
check() {  # check NAME COMMAND...: runs the command, counts and reports it
    local name=$1; shift
    if "$@" >"$tmp/last.log" 2>&1; then
        passed=$((passed + 1)); echo "ok   $name"
    else
        failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$tmp/last.log" | tail -n 30
    fi
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

prefix=$tmp/prefix
check "cmake --install" cmake --install "$build" --prefix "$prefix"
libdir=$(cd "$prefix" && ls -d lib* | head -n 1)
check "installed files" test -f "$prefix/include/hvx.h" -a -x "$prefix/bin/hvx" -a -x "$prefix/bin/hvx-sim" \
    -a -f "$prefix/$libdir/cmake/hvx/hvxConfig.cmake" -a -f "$prefix/$libdir/pkgconfig/hvx.pc"
check "shared library" sh -c "ls '$prefix/$libdir'/libhvx.so* >/dev/null"
check "installed docs, examples, test pattern" test -f "$prefix/share/doc/hvx/guide.md" \
    -a -f "$prefix/share/doc/hvx/cli.md" -a -f "$prefix/share/doc/hvx/README.md" \
    -a -f "$prefix/share/doc/hvx/examples/capture_one.c" -a -f "$prefix/share/doc/hvx/examples/Makefile" \
    -a -f "$prefix/include/hvx-sim/pattern.h"
if [ -f "$build/tools/hvx/man/hvx.1" ]; then
    check "installed man pages and completion" test -f "$prefix/share/man/man1/hvx.1" \
        -a -f "$prefix/share/man/man1/hvx-sim.1" -a -f "$prefix/share/bash-completion/completions/hvx"
    check "man page lists every verb" sh -c "for v in info capture evcap run config list; do
        grep -q \"^\\.SS hvx \$v\\\$\" '$prefix/share/man/man1/hvx.1' || { echo \"no \$v\"; exit 1; }; done"
fi
check "test pattern compiles as C" sh -c "printf '#include <hvx-sim/pattern.h>\nint main(void){return 0;}\n' |
    cc -x c -I'$prefix/include' - -o '$tmp/pattern-c'"
[ "$failed" -eq 0 ] || finish

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
check "pkg-config version" test "$(pkg-config --modversion hvx)" = 1.0.0
check "pkg-config flags" sh -c "pkg-config --cflags hvx | grep -q -- '-I$prefix/include' &&
    pkg-config --libs hvx | grep -q -- '-L$prefix/$libdir -lhvx'"

# CMake: find_package(hvx) through CMAKE_PREFIX_PATH.
check "cmake configure" cmake -S "$src/examples" -B "$tmp/ex-cmake" -DCMAKE_PREFIX_PATH="$prefix"
check "cmake build" cmake --build "$tmp/ex-cmake"
# pkg-config: plain cc, and the Makefile beside the examples.
mkdir -p "$tmp/ex-cc" "$tmp/ex-make"
rpath="-Wl,-rpath,$(pkg-config --variable=libdir hvx)"
for p in capture_one event_capture; do
    # shellcheck disable=SC2046
    check "cc $p" cc -Wall -Werror "$src/examples/$p.c" $(pkg-config --cflags --libs hvx) "$rpath" -o "$tmp/ex-cc/$p"
done
kinds="ex-cmake ex-cc"
if command -v make >/dev/null; then
    # As the Makefile says: PKG_CONFIG_PATH on make's command line, not in the environment.
    check "make" env -u PKG_CONFIG_PATH make -s -C "$tmp/ex-make" -f "$src/examples/Makefile" \
        VPATH="$src/examples" PKG_CONFIG_PATH="$PKG_CONFIG_PATH"
    kinds="$kinds ex-make"
else
    echo "skip make (not installed; Debian package make)"
fi
[ "$failed" -eq 0 ] || finish

# A simulator of our own on an ephemeral port, in test mode so that the
# captured samples are known.
coproc SIM { exec "$sim" --listen 127.0.0.1:0 --chips 1 --chip-types AD9653; }
sim_pid=$SIM_PID
port=
while IFS= read -r line <&"${SIM[0]}"; do
    case "$line" in *"listening on "*) port=${line##*:}; break ;; esac
done
[ -n "$port" ] || { echo "hvx-sim did not report its port"; failed=$((failed + 1)); finish; }
# Keep reading the simulator's output so that it never blocks on a full pipe
# (coproc descriptors do not reach background jobs: duplicate it first).
exec {sim_out}<&"${SIM[0]}"
cat <&"$sim_out" >/dev/null &
target=127.0.0.1:$port

check "installed hvx info" sh -c "'$prefix/bin/hvx' --target $target info | grep -q 'board server'"
check "installed hvx testmode" "$prefix/bin/hvx" --target "$target" adc testmode on

# capture_one writes "frame sample time_us adc" lines; in test mode channel 3,
# frame f, sample s holds (s + 97 f + 1009 * 3) mod 65536 (sim/pattern.h).
capture_check() {  # capture_check PROGRAM
    local out=$tmp/capture-$$-$RANDOM.txt
    "$1" "$target" 3 200 2 "$out" || return 1
    awk '!/^#/ { n++; want = ($2 + 97 * $1 + 1009 * 3) % 65536
                 if ($4 != want) { print "line " NR ": " $0 " want " want; bad = 1 } }
         END { if (n != 400) { print n " samples, want 400"; bad = 1 }; exit bad }' "$out"
}
events_check() {  # events_check PROGRAM
    local out
    out=$("$1" "$target" 0x5 16 5) || { echo "$out"; return 1; }
    echo "$out"
    echo "$out" | grep -Eq '^status 0, [1-9][0-9]* events' || return 1
    echo "$out" | grep -Eq '^channel (1|3): [0-9]+ events' || return 1
    ! echo "$out" | grep -Eq '^channel [^13]:'
}
for kind in $kinds; do
    check "$kind capture_one" capture_check "$tmp/$kind/capture_one"
    check "$kind event_capture" events_check "$tmp/$kind/event_capture"
done
finish
