#!/usr/bin/env bash
# Counts instructions per frame of one render scenario with callgrind:
#   bench/instructions.sh engine <scenario> [frames] [build dir]
#   bench/instructions.sh effects <scenario> [frames] [build dir]
#   bench/instructions.sh chorus <steps|block>-<setting> [frames] [build dir]
# Instruction counts are stable on a shared machine where times are not.
#
# engine:  a scenario of bench/Scenarios.h, rendered by bench/tavik_bench_scenario of the
#          build dir (default: build-engine next to this folder), 48000 frames by default.
#          Prints per frame the whole engine, the echo's run, the reverb's run, and the
#          engine without those two stages. A run of 1 frame is subtracted from the run
#          of <frames> frames, so start-up and the one second of warm-up drop out.
# effects: a scenario of bench/EffectsScenarios.h, rendered by
#          bench/tavik_bench_effects_scenario of the build dir (default: build-effects next
#          to this folder), 48128 frames by default. Prints the total per frame. A render
#          of 256 frames is subtracted from the render of <frames> frames, so start-up and
#          the one second of settling drop out.
# chorus:  the chorus alone (bench/ChorusScenario.h) sample by sample (steps-1 .. steps-3)
#          or in blocks (block-1 .. block-3), rendered by bench/tavik_bench_chorus_scenario
#          of the build dir (default: build-engine), 48128 frames by default, less a render
#          of 256 frames. Prints the total per frame.
set -euo pipefail

usage="usage: instructions.sh engine|effects|chorus <scenario> [frames] [build dir]"
kind=${1:?$usage}
scenario=${2:?$usage}
root=$(cd "$(dirname "$0")/.." && pwd)

case "$kind" in
    engine)
        target=tavik_bench_scenario
        render='renderFrames*'
        frames=${3:-48000}
        base=1
        build=${4:-$root/build-engine}
        ;;
    effects)
        target=tavik_bench_effects_scenario
        render='renderEffectFrames*'
        frames=${3:-48128}
        base=256
        build=${4:-$root/build-effects}
        ;;
    chorus)
        target=tavik_bench_chorus_scenario
        render='renderChorusFrames*'
        frames=${3:-48128}
        base=256
        build=${4:-$root/build-engine}
        ;;
    *)
        echo "$usage" >&2
        exit 2
        ;;
esac
program="$build/bench/$target"

if [[ ! -x "$program" ]]; then
    echo "no $program: build the target $target (Release) first" >&2
    exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Prints "<total> <echo> <reverb>" inclusive instruction counts for a render of $1 frames.
count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" --toggle-collect="$render" \
        "$program" "$scenario" "$1" > /dev/null 2> "$out/log.$1" || { cat "$out/log.$1" >&2; exit 1; }
    callgrind_annotate --inclusive=yes --threshold=100 "$out/cg.$1" 2> /dev/null | tr -d ',' | awk '
        /PROGRAM TOTALS/ { total = $1 }
        /stonefield::echo::Engine::run\(/ { echo = $1 }
        /stonefield::reverb::Engine::run\(/ { reverb = $1 }
        END { printf "%d %d %d\n", total, echo + 0, reverb + 0 }'
}

read -r t1 e1 r1 < <(count "$frames")
read -r t0 e0 r0 < <(count "$base")
f=$((frames - base))
if [[ "$kind" == engine ]]; then
    awk -v s="$scenario" -v f="$f" -v t="$((t1 - t0))" -v e="$((e1 - e0))" -v r="$((r1 - r0))" 'BEGIN {
        printf "%s over %d frames, instructions per frame: total %.1f, echo %.1f, reverb %.1f, without effects %.1f\n",
            s, f, t / f, e / f, r / f, (t - e - r) / f }'
else
    awk -v s="$scenario" -v f="$f" -v t="$((t1 - t0))" 'BEGIN {
        printf "%s: %.1f instructions per frame over %d frames\n", s, t / f, f }'
fi
