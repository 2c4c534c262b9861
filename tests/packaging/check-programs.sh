#!/usr/bin/env bash
# scripts/check-programs against a PATH made for the purpose: a folder holding a stand-in
# for every program of its table, then the same folder with some taken away. The missing
# ones must each be named with their package on one line, and the exit status must say so;
# "run" must ask only for what the standalone's build needs. Every package the table names
# must be one scripts/install-deps installs, or a new machine would stay without it.
#
#   tests/packaging/check-programs.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-programs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail()
{
    echo "check-programs.sh: $*" >&2
    failures=$((failures + 1))
}

table=$("$check" --list)
[ "$(wc -l <<< "$table")" -ge 20 ] || fail "the table lists only: $table"

echo "every package the table names is installed by scripts/install-deps"
installed=$("$root/scripts/install-deps" --list)
while read -r program package _; do
    grep -qxF "$package" <<< "$installed" \
        || fail "$program comes with $package, which scripts/install-deps does not install"
done <<< "$table"

# A PATH with a stand-in for each program in the table except those named.
make_path()
{
    rm -rf "$work/bin"
    mkdir "$work/bin"
    local program
    while read -r program _; do
        printf '#!/bin/sh\n' > "$work/bin/$program"
        chmod +x "$work/bin/$program"
    done <<< "$table"
    for program in "$@"; do
        rm "$work/bin/$program"
    done
}

# expect STATUS EXPECTED_OUTPUT [ARGUMENT]: runs the check on that PATH, bash called directly.
expect()
{
    local want_status=$1 want_output=$2 status=0 output
    shift 2
    output=$(PATH="$work/bin" /bin/bash "$check" "$@" 2>&1) || status=$?
    if [ "$status" != "$want_status" ] || [ "$output" != "$want_output" ]; then
        fail "with $(ls "$work/bin" | wc -l) programs, 'check-programs $*' gave status $status and" \
            "output [$output]; expected $want_status and [$want_output]"
    fi
}

cases=(
    # missing programs (space-separated) | argument | status | output (lines joined by "|")
    " | | 0 | "
    "aarch64-linux-gnu-pkg-config | | 1 | missing program aarch64-linux-gnu-pkg-config (Debian package pkgconf:arm64)"
    "qemu-aarch64 jack_rec | | 1 | missing program qemu-aarch64 (Debian package qemu-user)|missing program jack_rec (Debian package jackd2)"
    "qemu-aarch64 lv2_validate | run | 0 | "
    "ninja qemu-aarch64 | run | 1 | missing program ninja (Debian package ninja-build)"
)
for c in "${cases[@]}"; do
    IFS='|' read -r gone argument status output <<< "$c"
    read -ra gone <<< "$gone"
    argument=$(echo $argument)
    output=$(sed 's/^ *//; s/ *$//' <<< "$output" | tr '|' '\n')
    echo "without [${gone[*]}] ${argument:+($argument) }-> status $(echo $status)"
    make_path ${gone[@]+"${gone[@]}"}
    expect $status "$output" ${argument:+"$argument"}
done

[ "$failures" -eq 0 ] || { echo "check-programs.sh: $failures failure(s)" >&2; exit 1; }
echo "check-programs.sh: passed"
