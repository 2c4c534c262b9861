#!/usr/bin/env bash
# Counts instructions per frame of one render scenario with callgrind:
#   bench/instructions.sh <scenario> [frames] [build dir]
# Scenarios are listed in bench/Scenarios.h; the program is bench/tavik_bench_scenario of the
# build dir (default: build-engine next to this folder). Instruction counts are stable
# on a shared machine where times are not.
#
# Output, per frame: the whole engine, the echo's run, the reverb's run, and the engine
# without those two stages. A run of 1 frame is subtracted from the run of <frames>
# frames, so start-up and the one second of warm-up drop out.
set -euo pipefail

scenario=${1:?usage: instructions.sh <scenario> [frames] [build dir]}
frames=${2:-48000}
build=${3:-$(cd "$(dirname "$0")/.." && pwd)/build-engine}
program="$build/bench/tavik_bench_scenario"

if [[ ! -x "$program" ]]; then
    echo "no $program: build the target tavik_bench_scenario (Release) first" >&2
    exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Prints "<total> <echo> <reverb>" inclusive instruction counts for a render of $1 frames.
count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" --toggle-collect='renderFrames*' \
        "$program" "$scenario" "$1" > /dev/null 2> "$out/log.$1" || { cat "$out/log.$1" >&2; exit 1; }
    callgrind_annotate --inclusive=yes --threshold=100 "$out/cg.$1" 2> /dev/null | tr -d ',' | awk '
        /PROGRAM TOTALS/ { total = $1 }
        /stonefield::echo::Engine::run\(/ { echo = $1 }
        /stonefield::reverb::Engine::run\(/ { reverb = $1 }
        END { printf "%d %d %d\n", total, echo + 0, reverb + 0 }'
}

read -r t1 e1 r1 < <(count "$frames")
read -r t0 e0 r0 < <(count 1)
awk -v s="$scenario" -v f="$((frames - 1))" -v t="$((t1 - t0))" -v e="$((e1 - e0))" -v r="$((r1 - r0))" 'BEGIN {
    printf "%s over %d frames, instructions per frame: total %.1f, echo %.1f, reverb %.1f, without effects %.1f\n",
        s, f, t / f, e / f, r / f, (t - e - r) / f }'
