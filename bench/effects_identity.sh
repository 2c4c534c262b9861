#!/usr/bin/env bash
# Checks that the echo and the reverb give the very same bits as a record:
#   bench/effects_identity.sh [build dir] [record]     compares the build with the record
#   bench/effects_identity.sh save [build dir] [file]  writes this build's record
# The build dir defaults to build-core next to this folder, the record to
# bench/effects_identity-x86_64.txt: the effects as released before they were rewritten
# on the lane type (x86-64, g++ 12, Debian 12's libm). The hashes cover each run's raw
# output and the state left behind (bench/effects_identity.cpp); they are exact for one
# architecture and libm, so arm64 has no record (its libm's tanh differs in the last
# bit now and then, and so does the reverb once its limiter engages).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=compare
if [[ "${1:-}" == save ]]; then
    mode=save
    shift
fi
build=${1:-$root/build-core}
program="$build/bench/tavik_effects_identity"

if [[ ! -x "$program" ]]; then
    echo "no $program: build the target tavik_effects_identity (Release) first" >&2
    exit 1
fi

if [[ "$mode" == save ]]; then
    file=${2:-$build/effects_identity.txt}
    "$program" > "$file"
    echo "recorded $(wc -l < "$file") runs in $file"
    exit 0
fi

record=${2:-$root/bench/effects_identity-x86_64.txt}
if diff <("$program") "$record"; then
    echo "all $(wc -l < "$record") runs bit-identical to $record"
else
    echo "the output differs from $record (< now, > recorded)" >&2
    exit 1
fi
