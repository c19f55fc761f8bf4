#!/usr/bin/env bash
# Builds the two wheels of the Python package into OUT_DIR: one for Linux
# carrying libhvx.so.1 and one for Windows carrying hvx.dll, each in
# hvx/_native/, where the package looks first after HVX_LIBRARY. Lists each
# wheel's contents and checks them; installs the Linux wheel into a fresh
# virtual environment (Debian's python3 with --system-site-packages, offline)
# and runs the examples from it against an hvx-sim on an ephemeral port.
#   build_wheels.sh LIBHVX_SO HVX_DLL HVX_SIM OUT_DIR
#
# Tags: py3-none-linux_x86_64 and py3-none-win_amd64. The package is pure
# Python, so any Python 3 and no ABI; the platform tag is the library's. The
# Linux wheel is not tagged manylinux: no manylinux audit runs here. The
# symbol versions the library asks of glibc and libstdc++ are printed below.
set -u
. "$(cd "$(dirname "$0")" && pwd)/start_sim.sh"
if [ $# -ne 4 ]; then
    echo "usage: $0 LIBHVX_SO HVX_DLL HVX_SIM OUT_DIR" >&2
    exit 2
fi
so=$1 dll=$2 sim=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
py=/usr/bin/python3
for f in "$so" "$dll" "$sim"; do [ -e "$f" ] || { echo "build_wheels: $f is missing" >&2; exit 1; }; done
mkdir -p "$out"
out=$(cd "$out" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-wheels.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
say() { printf '==> %s\n' "$*" >&2; }
die() { echo "build_wheels: $*" >&2; exit 1; }

# wheel LIBRARY NAME PLATFORM: the package copied apart with the library as
# hvx/_native/NAME, built by setuptools, retagged for PLATFORM; prints the
# wheel's path.
wheel() {
    local lib=$1 name=$2 plat=$3 stage=$tmp/stage-$3 w
    mkdir -p "$stage" "$tmp/pure-$plat"
    cp "$here/pyproject.toml" "$here/README.md" "$stage/"
    (cd "$here" && tar cf - --exclude=__pycache__ --exclude=_native --exclude=_install.py hvx) | tar xf - -C "$stage"
    mkdir -p "$stage/hvx/_native"
    cp -L "$lib" "$stage/hvx/_native/$name"
    # The wheel carries the library without its debugging sections.
    local strip=strip
    [ "$plat" = win_amd64 ] && strip=x86_64-w64-mingw32-strip
    command -v "$strip" >/dev/null && "$strip" --strip-debug "$stage/hvx/_native/$name"
    "$py" -m pip wheel --quiet --no-build-isolation --no-index --no-deps -w "$tmp/pure-$plat" "$stage" >&2 ||
        die "pip wheel failed for $plat"
    w=$(ls "$tmp/pure-$plat"/hvx-*.whl) || die "no wheel for $plat"
    # Retag: setuptools names a package without extension modules pure
    # (py3-none-any, Root-Is-Purelib: true); this one carries a native library.
    rm -rf "$tmp/unpacked-$plat"
    "$py" -m wheel unpack -d "$tmp/unpacked-$plat" "$w" >/dev/null || die "wheel unpack failed"
    local dir
    dir=$(ls -d "$tmp/unpacked-$plat"/hvx-*) || die "unpacked wheel missing"
    sed -i -e 's/^Root-Is-Purelib: .*/Root-Is-Purelib: false/' -e "s/^Tag: .*/Tag: py3-none-$plat/" \
        "$dir"/hvx-*.dist-info/WHEEL
    rm -f "$out"/hvx-*-"$plat".whl
    "$py" -m wheel pack -d "$out" "$dir" >/dev/null || die "wheel pack failed"
    ls "$out"/hvx-*-py3-none-"$plat".whl
}

# check WHEEL PATH...: lists the wheel and fails unless it holds every PATH.
check() {
    local w=$1; shift
    say "contents of $(basename "$w")"
    "$py" - "$w" "$@" <<'PY' || die "$(basename "$w"): contents"
import sys, zipfile
w, want = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(w) as z:
    names = z.namelist()
    for i in z.infolist():
        print(f"  {i.file_size:>10}  {i.filename}")
    tags = [l for l in z.read(next(n for n in names if n.endswith(".dist-info/WHEEL"))).decode().splitlines()
            if l.startswith(("Tag:", "Root-Is-Purelib:"))]
    print("  " + "; ".join(tags))
missing = [p for p in want if p not in names]
if missing:
    sys.exit(f"missing: {', '.join(missing)}")
PY
}

say "building the Linux wheel"
linux=$(wheel "$so" libhvx.so.1 linux_x86_64) || exit 1
say "building the Windows wheel"
win=$(wheel "$dll" hvx.dll win_amd64) || exit 1
common=(hvx/__init__.py hvx/_lib.py hvx/_find.py hvx/py.typed)
check "$linux" "${common[@]}" hvx/_native/libhvx.so.1
if command -v objdump >/dev/null; then
    say "libhvx.so.1 needs: $(objdump -p "$so" | awk '/NEEDED/ { print $2 }' | tr '\n' ' ')" \
        "versions: $(objdump -T "$so" | grep -oE '(GLIBC|GLIBCXX|CXXABI)_[0-9.]+' | sort -u | tr '\n' ' ')"
fi
check "$win" "${common[@]}" hvx/_native/hvx.dll

# The DLL must run from the wheel alone: no MinGW runtime DLL beside it; and
# it must export everything the package declares (nothing on this machine can
# load it into a Windows Python to find out otherwise).
if command -v x86_64-w64-mingw32-objdump >/dev/null; then
    x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        awk -F'] ' 'NF > 1 { print $2 }' >"$tmp/dll-exports"
    PYTHONPATH=$here "$py" - "$tmp/dll-exports" <<'PY' || die "hvx.dll lacks exports the package needs"
import sys
from hvx import _lib
have = set(open(sys.argv[1]).read().split())
need = set(_lib.SIGNATURES) | {"adc_settings"}
missing = sorted(need - have)
absent = sorted(set(_lib.OPTIONAL_SIGNATURES) - have)
print(f"hvx.dll exports {len(have)} names; the package needs {len(need)}"
      + (f"; optional ones absent: {', '.join(absent)}" if absent else ""))
if missing:
    sys.exit("missing: " + ", ".join(missing))
PY
    imports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ { print $3 }' | sort -u | tr '\n' ' ')
    say "hvx.dll imports: $imports"
    case " $imports" in
        *" libstdc++"* | *" libgcc"* | *" libwinpthread"*) die "hvx.dll needs MinGW runtime DLLs: $imports" ;;
    esac
fi

say "installing the Linux wheel into a fresh virtual environment"
"$py" -m venv --system-site-packages "$tmp/venv" || die "venv"
"$tmp/venv/bin/pip" install --quiet --no-index --no-deps "$linux" || die "pip install $(basename "$linux")"

start_sim "$sim"
[ -n "$target" ] || die "hvx-sim did not start"

# Outside the source tree and with no HVX_LIBRARY: the library must come from
# the wheel.
cd "$tmp" || exit 1
vpy=$tmp/venv/bin/python
env -u HVX_LIBRARY -u PYTHONPATH "$vpy" -c '
import os, sys, hvx, hvx._find
lib = os.path.realpath(hvx._find.find_library())
assert lib.startswith(os.path.realpath(sys.prefix) + os.sep), f"library {lib} is not the wheel'"'"'s"
print("the installed wheel loads", lib)' || die "the installed wheel does not load its own library"
env -u HVX_LIBRARY -u PYTHONPATH MPLBACKEND=Agg "$vpy" "$root/examples/python/capture.py" \
    --target "$target" --out "$tmp/capture.png" || die "examples/python/capture.py"
[ -s "$tmp/capture.png" ] || die "capture.py wrote no plot"
env -u HVX_LIBRARY -u PYTHONPATH MPLBACKEND=Agg "$vpy" "$root/examples/python/event_rate.py" \
    --target "$target" --seconds 2 --out "$tmp/spectrum.png" || die "examples/python/event_rate.py"
say "wheels in $out:"
ls -l "$linux" "$win" >&2
