#!/usr/bin/env bash
# Runs a test program and fails when it ended before its tests finished:
#   whole_run.sh COMMAND [ARGS...]
# The program (googletest) creates the file named in TEST_PREMATURE_EXIT_FILE
# when its tests start and removes it when they have all run. A Windows
# program whose Wine server went away ends at once with status 0 and its
# output cut off at the test that was running; without this check that run
# would count as passed. Such an end is reported and the program is run once
# more, whole: a program that ends early twice fails. A program that is no
# test program never creates the file, and its status is passed on unchanged.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hvx-whole.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
# A Unix path: under Wine it names the same file (drive Z: is the root).
export TEST_PREMATURE_EXIT_FILE="$tmp/running"
for attempt in 1 2; do
    rm -f "$TEST_PREMATURE_EXIT_FILE"
    "$@"
    rc=$?
    if [ "$rc" -ne 0 ] || [ ! -e "$TEST_PREMATURE_EXIT_FILE" ]; then
        exit "$rc"
    fi
    echo "whole_run.sh: the program ended with status 0 before its tests finished (under Wine a" \
         "program does so when its Wine server goes away); its output stops at the test that was" \
         "running (attempt $attempt of 2): $*" >&2
done
exit 1
