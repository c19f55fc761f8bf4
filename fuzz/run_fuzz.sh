#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build (cmake -DHVX_BUILD_FUZZ=ON with
# clang; this script builds nothing).
#
#   fuzz/run_fuzz.sh BUILD_DIR [SECONDS [HARNESS...]]
#                                          replay the regression seeds, then fuzz
#                                          each harness SECONDS (default 60)
#   fuzz/run_fuzz.sh --bounded BUILD_DIR   the same for 12 s per harness (./run test)
#   fuzz/run_fuzz.sh --replay BUILD_DIR [HARNESS...]
#                                          only replay regression seeds and corpus
#   --save-corpus (before BUILD_DIR)       merge what a run found into fuzz/corpus/
#
# Fuzzing works on a scratch copy of the corpus in a temporary directory; the
# repository's corpus is written only with --save-corpus. A crash, sanitizer
# report, leak, timeout or out-of-memory stops with a non-zero exit and keeps
# the scratch directory (its path is printed) with the reproducer in it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
harnesses=(fuzz_replies fuzz_evcap fuzz_sim_decoder)
mode=fuzz
save=0
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
    --bounded) mode=bounded ;;
    --replay) mode=replay ;;
    --save-corpus) save=1 ;;
    *) echo "run_fuzz.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $# -ge 1 ]] || { sed -n 2,17p "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
seconds=60
if [[ $mode == fuzz && $# -ge 1 ]]; then seconds=$1; shift; fi
[[ $mode == bounded ]] && seconds=12
if [[ $# -ge 1 ]]; then harnesses=("$@"); fi

bin_of() {
    local b
    for b in "$build/fuzz/$1" "$build/$1"; do
        [[ -x $b ]] && { echo "$b"; return; }
    done
    echo "run_fuzz.sh: $1 not found under $build (configure with -DHVX_BUILD_FUZZ=ON)" >&2
    exit 2
}

# Leak checks on, every report fatal, one-line UBSan reports with a stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
common=(-detect_leaks=1 -rss_limit_mb=2048 -timeout=20 -max_len=8192)

# Every regression seed and corpus input, once each; must all pass.
replay() {
    local name=$1 bin files=()
    bin=$(bin_of "$name")
    shopt -s nullglob
    files=("$here/regressions/$name"/* "$here/corpus/$name"/*)
    shopt -u nullglob
    if [[ ${#files[@]} -eq 0 ]]; then
        echo "$name: nothing to replay"
        return 0
    fi
    local out
    out=$(mktemp -d "${TMPDIR:-/tmp}/hvx-replay-$name.XXXXXX")
    if ! "$bin" "${common[@]}" -artifact_prefix="$out/" "${files[@]}" >"$out/log" 2>&1; then
        cat "$out/log" >&2
        echo "$name: replay FAILED; log in $out" >&2
        return 1
    fi
    rm -rf "$out"
    echo "$name: replayed ${#files[@]} inputs, all passed"
}

fuzz_one() {
    local name=$1 bin scratch
    bin=$(bin_of "$name")
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/hvx-fuzz-$name.XXXXXX")
    mkdir -p "$scratch/corpus" "$scratch/artifacts"
    cp "$here/corpus/$name"/* "$scratch/corpus/" 2>/dev/null || true
    local dict=()
    [[ $name != fuzz_evcap ]] && dict=(-dict="$here/dict/hvx.dict")
    local rc=0
    (cd "$scratch" && "$bin" "${common[@]}" "${dict[@]}" -max_total_time="$seconds" \
        -print_final_stats=1 -artifact_prefix="$scratch/artifacts/" \
        "$scratch/corpus" >"$scratch/log" 2>&1) || rc=$?
    local execs rate crashes size
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$scratch/log" | tail -1)
    crashes=$(find "$scratch/artifacts" -type f | wc -l)
    size=$(find "$scratch/corpus" -type f | wc -l)
    printf '%-18s executions %-10s exec/s %-7s crashes %-3s corpus %s inputs (%s s)\n' \
        "$name" "${execs:-?}" "${rate:-?}" "$crashes" "$size" "$seconds"
    if [[ $rc -ne 0 || $crashes -ne 0 ]]; then
        grep -E "ERROR|SUMMARY|runtime error|==[0-9]+==" "$scratch/log" | head -20 >&2 || true
        echo "$name: FAILED (exit $rc); log and reproducer in $scratch" >&2
        return 1
    fi
    if [[ $save -eq 1 ]]; then
        "$bin" -merge=1 "${common[@]}" "$here/corpus/$name" "$scratch/corpus" >/dev/null 2>&1
        echo "$name: corpus merged into $here/corpus/$name"
    fi
    rm -rf "$scratch"
}

status=0
for h in "${harnesses[@]}"; do
    replay "$h" || status=1
done
if [[ $mode != replay && $status -eq 0 ]]; then
    for h in "${harnesses[@]}"; do
        fuzz_one "$h" || status=1
    done
fi
exit $status
