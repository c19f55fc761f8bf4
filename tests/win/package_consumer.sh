#!/usr/bin/env bash
# Installs a Windows build into a scratch prefix and uses it as a consumer
# would: the install holds both import libraries, a stripped DLL and its
# debug info apart; find_package(hvx) gives hvx.lib to an MSVC project and
# libhvx.dll.a to a MinGW one; the MSVC-ABI client built that way runs
# against the installed DLL.
#   package_consumer.sh BUILD_DIR WORK_DIR OBJDUMP CLANG_CL LLD_LINK TRIPLE \
#                       KERNEL32_LIB GNU_TOOLCHAIN SIM WINE CLIENT_SOURCE
set -eu
build=$1 work=$2 objdump=$3 clang_cl=$4 lld_link=$5 triple=$6 k32=$7 gnu_toolchain=$8
sim=$9 wine=${10} client=${11}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "package_consumer: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
for f in lib/hvx.lib lib/hvx.def lib/libhvx.dll.a bin/hvx.dll bin/.debug/hvx.dll.debug \
         include/hvx.h lib/cmake/hvx/hvxConfig.cmake; do
    [ -f "$prefix/$f" ] || fail "the install lacks $f"
done
"$objdump" -h "$prefix/bin/hvx.dll" >"$work/sections.txt"
grep -q '\.debug_info' "$work/sections.txt" && fail "the installed hvx.dll keeps its debug info"
grep -q '\.gnu_debuglink' "$work/sections.txt" || fail "the installed hvx.dll has no debug link"
grep -q '\.debug_info' <("$objdump" -h "$prefix/bin/.debug/hvx.dll.debug") \
    || fail "hvx.dll.debug holds no debug info"

# MSVC: clang-cl with lld-link; no runtime libraries to check the compiler with.
cmake -S "$here/consumer" -B "$work/msvc" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$clang_cl" -DCMAKE_C_COMPILER_TARGET="$triple" \
    -DCMAKE_LINKER="$lld_link" -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_C_STANDARD_LIBRARIES= \
    -DCMAKE_PREFIX_PATH="$prefix" -DCLIENT_SOURCE="$client" -DKERNEL32_LIB="$k32" \
    >"$work/msvc.log" 2>&1 || { cat "$work/msvc.log"; fail "MSVC consumer: configure failed"; }
implib=$(cat "$work/msvc/implib.txt")
[ "$implib" = "$prefix/lib/hvx.lib" ] || fail "MSVC consumer was given $implib"
cmake --build "$work/msvc" >>"$work/msvc.log" 2>&1 || { cat "$work/msvc.log"; fail "MSVC consumer: build failed"; }

# MinGW: the GNU import library.
cmake -S "$here/consumer" -B "$work/gnu" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$gnu_toolchain" \
    -Dhvx_DIR="$prefix/lib/cmake/hvx" >"$work/gnu.log" 2>&1 \
    || { cat "$work/gnu.log"; fail "MinGW consumer: configure failed"; }
implib=$(cat "$work/gnu/implib.txt")
[ "$implib" = "$prefix/lib/libhvx.dll.a" ] || fail "MinGW consumer was given $implib"

# The client beside the installed DLL, as a user would place it.
cp "$prefix/bin/hvx.dll" "$work/msvc/"
"$here/with_sim.sh" "$sim" "$wine" "$work/msvc/msvc_client.exe"
