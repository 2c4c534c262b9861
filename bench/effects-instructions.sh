#!/usr/bin/env bash
# Counts instructions per frame of one effects scenario with callgrind:
#   bench/effects-instructions.sh <scenario> [frames] [build dir]
# Scenarios are listed in bench/EffectsScenarios.h; the program is
# bench/tavik_bench_effects_scenario of the build dir (default: build-effects next to this
# folder). A render of 256 frames is subtracted from the render of <frames> frames,
# so start-up and the one second of settling drop out.
set -euo pipefail

scenario=${1:?usage: effects-instructions.sh <scenario> [frames] [build dir]}
frames=${2:-48128}
build=${3:-$(cd "$(dirname "$0")/.." && pwd)/build-effects}
program="$build/bench/tavik_bench_effects_scenario"

if [[ ! -x "$program" ]]; then
    echo "no $program: build the target tavik_bench_effects_scenario (Release) first" >&2
    exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" --toggle-collect='renderEffectFrames*' \
        "$program" "$scenario" "$1" > /dev/null 2> "$out/log.$1" || { cat "$out/log.$1" >&2; exit 1; }
    callgrind_annotate "$out/cg.$1" 2> /dev/null | tr -d ',' | awk '/PROGRAM TOTALS/ { print $1 }'
}

t1=$(count "$frames")
t0=$(count 256)
awk -v s="$scenario" -v f="$((frames - 256))" -v t="$((t1 - t0))" 'BEGIN {
    printf "%s: %.1f instructions per frame over %d frames\n", s, t / f, f }'
