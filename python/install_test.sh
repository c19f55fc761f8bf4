#!/usr/bin/env bash
# Installs the project into a temporary prefix and imports the Python package
# from there alone (PYTHONPATH to the installed package, no HVX_LIBRARY, run
# outside the source tree): the package must find the library installed in
# the prefix, and open the installed hvx-sim through it.
#   install_test.sh BUILD_DIR PYTHON_INSTALL_DIR
set -u
. "$(cd "$(dirname "$0")" && pwd)/start_sim.sh"
build=$1 pydir=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-pyinstall.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }
[ -f "$prefix/$pydir/hvx/__init__.py" ] || fail "no package in $prefix/$pydir"
[ -f "$prefix/$pydir/hvx/py.typed" ] || fail "no py.typed in the installed package"
[ -e "$prefix/$pydir/hvx/_native" ] && fail "the installed package carries _native/"
grep -q "^LIBDIR = \"$prefix/" "$prefix/$pydir/hvx/_install.py" || fail "_install.py: $(cat "$prefix/$pydir/hvx/_install.py")"

# The installed simulator, on an ephemeral port it prints once it listens.
start_sim "$prefix/bin/hvx-sim"
[ -n "$target" ] || fail "hvx-sim did not start"

cd "$tmp" || exit 1
env -u HVX_LIBRARY PYTHONPATH="$prefix/$pydir" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 - "$prefix" "$target" <<'PY' || fail "the installed package"
import os, sys
prefix, target = os.path.realpath(sys.argv[1]), sys.argv[2]
import hvx
from hvx._find import find_library

def inside(path):
    return os.path.realpath(path).startswith(prefix + os.sep)

assert inside(hvx.__file__), f"hvx imported from {hvx.__file__}"
found = find_library()
assert inside(found), f"find_library() gave {found}, not a file under {prefix}"
with hvx.open(target) as board:
    info = board.info()
print(f"installed package {hvx.__file__}, library {found}, board {info.fpga_version:#x}")
PY
echo "ok"
