#!/usr/bin/env bash
# Output and run-file paths with characters outside ASCII (and outside any
# ANSI code page: 测量), through hvx:
#   HVX_SIM_TARGET=HOST:PORT unicode_paths.sh HVX [WINE]
# (tests/win/with_sim.sh starts the simulator and sets HVX_SIM_TARGET). With
# WINE, HVX is a Windows program run under it. Each capture must exit 0,
# write its files under their real names, as seen from this side, and leave
# no temporary ".part" file.
set -u
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
wine=${2:-}
export WINEDEBUG=${WINEDEBUG:--all}
target=${HVX_SIM_TARGET:?HVX_SIM_TARGET not set}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-unicode.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; ls -laR "$tmp" | sed 's/^/     /'; }
hvx() {  # hvx ARGS...: runs in $tmp; its output in $out, its status in $rc
    (cd "$tmp" && $wine "$exe" --target "$target" "$@") >"$tmp/.out" 2>&1
    rc=$?
    out=$(tr -d '\r' <"$tmp/.out")
    rm -f "$tmp/.out"
}

# Frames come with external input 1 armed (the simulator gates captures by
# the trigger settings).
hvx exttrig set --input 1 --mode RISE
[ "$rc" -eq 0 ] || { echo "FAIL exttrig set (exit $rc): $out"; exit 1; }

mkdir -p "$tmp/José"
for name in "mesure_é.csv" "测量.csv" "José/données.npy" "José/测量.npy"; do
    hvx capture --channels 1 --length 128 --count 1 --out "$name"
    parts=$(find "$tmp" -name '*.part' | wc -l)
    if [ "$rc" -ne 0 ]; then
        fail "capture --out $name: exit $rc: $out"
    elif [ ! -s "$tmp/$name" ]; then
        fail "capture --out $name: no file of that name"
    elif [ "$parts" -ne 0 ]; then
        fail "capture --out $name: $parts .part files left"
    elif [ "${name##*.}" = npy ] && [ ! -s "$tmp/${name%.npy}.json" ]; then
        fail "capture --out $name: no ${name%.npy}.json beside it"
    elif [ "${name##*.}" = csv ] && [ "$(tr -d '\r' <"$tmp/$name" | grep -vc '^#')" -ne 129 ]; then
        fail "capture --out $name: not 128 samples and a header"
    else
        ok "capture --out $name"
    fi
done

# A run file of such a name, naming such an output.
printf '[run]\nkind = "capture"\nchannels = "1"\nlength = 128\ncount = 1\n[output]\nfiles = ["José/运行.csv"]\n' \
    >"$tmp/运行.toml"
hvx run 运行.toml
if [ "$rc" -eq 0 ] && [ -s "$tmp/José/运行.csv" ] && [ -z "$(find "$tmp" -name '*.part')" ]; then
    ok "run 运行.toml"
else
    fail "run 运行.toml: exit $rc: $out"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
