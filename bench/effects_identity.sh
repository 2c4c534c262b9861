#!/usr/bin/env bash
# Checks that the echo and the reverb still give the very same bits as a reference build:
#   bench/effects_identity.sh save [build dir]     records the hashes of this build
#   bench/effects_identity.sh [build dir]          compares this build with the record
# The hashes cover each run's raw output and the state left behind (see
# bench/effects_identity.cpp). They are exact on one machine and compiler; the record
# lives in the build dir, so a check compares two builds of the same toolchain.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=compare
if [[ "${1:-}" == save ]]; then
    mode=save
    shift
fi
build=${1:-$root/build-core}
program="$build/bench/tavik_effects_identity"
record="$build/effects_identity.txt"

if [[ ! -x "$program" ]]; then
    echo "no $program: build the target tavik_effects_identity first" >&2
    exit 1
fi

if [[ "$mode" == save ]]; then
    "$program" > "$record"
    echo "recorded $(wc -l < "$record") runs in $record"
    exit 0
fi

if [[ ! -f "$record" ]]; then
    echo "no $record: run 'bench/effects_identity.sh save' on the reference build first" >&2
    exit 1
fi
if diff <("$program") "$record"; then
    echo "all $(wc -l < "$record") runs bit-identical"
else
    echo "the output differs from the record (< now, > recorded)" >&2
    exit 1
fi
