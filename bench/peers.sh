#!/usr/bin/env bash
# Tavik beside the peer synthesizers through one LV2 host, in one run: lv2render of
# ../shared/lv2bench plays the same workload into each plug-in, the realtime runs of every
# row interleaved round by round (so a busy moment on a shared machine falls on all of them),
# then callgrind counts the instructions inside run() per output frame.
#
#   bench/peers.sh [OUT_DIR]      (default: build/peers)
#
# Rows: Tavik in its default state and with the full effects chain (chorus II, echo 0.35,
# reverb 0.3), each on the eight-lane AVX2 path and on the four-lane SSE2 path
# (TAVIK_NO_AVX2=1); mda JX10 (Debian's mda-lv2) and synthv1 (synthv1-lv2), each at 8 voices,
# 1 voice and idle. A peer whose package is missing is left out with a line saying so.
# Env: REPEATS (5), RT_SECONDS (20), CG_SECONDS (5), TAVIK_LV2_DIR (the folder holding
# Tavik.lv2; default the release build's).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="${1:-$root/build/peers}"
repeats=${REPEATS:-5}
rt_seconds=${RT_SECONDS:-20}
cg_seconds=${CG_SECONDS:-5}
rate=48000
block=256
lv2bench="$root/../shared/lv2bench"
tavik_dir="${TAVIK_LV2_DIR:-$root/build/Tavik_artefacts/Release/LV2}"

[ -f "$lv2bench/lv2render.c" ] || { echo "peers: $lv2bench/lv2render.c not found" >&2; exit 1; }
[ -d "$tavik_dir/Tavik.lv2" ] || { echo "peers: no Tavik.lv2 in $tavik_dir (build the release tree first)" >&2; exit 1; }
mkdir -p "$out"
render="$out/lv2render"
cc -O2 -o "$render" "$lv2bench/lv2render.c" $(pkg-config --cflags --libs lilv-0) -lm
export LV2_PATH="$tavik_dir:/usr/lib/lv2"
# The peers keep settings in $HOME: keep that out of the real one.
export HOME="$out/home"
mkdir -p "$HOME"

fx="--control chorus=2 --control dmix=0.35 --control rmix=0.3"
tavik=https://tavik.org/plugins/tavik
# row name | environment | plug-in URI | extra arguments | label
rows=(
    "tavik||$tavik||Tavik, AVX2"
    "tavik-fx||$tavik|$fx|Tavik, full chain, AVX2"
    "tavik-sse2|TAVIK_NO_AVX2=1|$tavik||Tavik, SSE2"
    "tavik-fx-sse2|TAVIK_NO_AVX2=1|$tavik|$fx|Tavik, full chain, SSE2"
)
if lv2info http://drobilla.net/plugins/mda/JX10 > /dev/null 2>&1; then
    rows+=("jx10||http://drobilla.net/plugins/mda/JX10||mda JX10 ($(dpkg-query -W -f '${Package} ${Version}' mda-lv2))")
else
    echo "peers: mda JX10 left out (apt-get install mda-lv2)" >&2
fi
if lv2info http://synthv1.sourceforge.net/lv2 > /dev/null 2>&1; then
    rows+=("synthv1||http://synthv1.sourceforge.net/lv2||synthv1 ($(dpkg-query -W -f '${Version}' synthv1-lv2))")
else
    echo "peers: synthv1 left out (apt-get install synthv1-lv2)" >&2
fi

printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x00\x00\x00\x04\x00\xff\x2f\x00' > "$out/empty.mid"
workload() { if [ "$1" = 0 ]; then echo "--midi $out/empty.mid --allow-silent"; else echo "--voices $1"; fi; }
field() { cut -d'|' -f"$2" <<< "$1"; }
play() # row voices seconds [valgrind...]
{
    local row="$1" voices="$2" seconds="$3"; shift 3
    local env; env=$(field "$row" 2)
    # shellcheck disable=SC2046,SC2086
    env ${env:+"$env"} "$@" "$render" "$(field "$row" 3)" --rate $rate --block $block \
        --seconds "$seconds" $(workload "$voices") $(field "$row" 4) 2> "$out/last-stderr.txt" | tail -n 1
}

: > "$out/rt.txt"
for r in $(seq "$repeats"); do
    for row in "${rows[@]}"; do
        for v in 8 1 0; do
            line=$(play "$row" $v "$rt_seconds") || { cat "$out/last-stderr.txt" >&2; exit 1; }
            echo "$(field "$row" 1) $v $line" >> "$out/rt.txt"
        done
    done
done

: > "$out/ir.txt"
frames=$(awk -v s="$cg_seconds" -v r=$rate -v b=$block 'BEGIN { n = int(s * r + 0.5); printf "%d", int((n + b - 1) / b) * b }')
for row in "${rows[@]}"; do
    for v in 8 1 0; do
        name=$(field "$row" 1)
        cg="$out/callgrind.$name.${v}v"
        play "$row" $v "$cg_seconds" valgrind --tool=callgrind --collect-atstart=no \
            --toggle-collect=lv2render_process_block --callgrind-out-file="$cg" > /dev/null 2>&1
        echo "$name $v $(awk '/^summary:|^totals:/ { print $2; exit }' "$cg") $frames" >> "$out/ir.txt"
    done
done

echo "| plug-in | voices | realtime factor, median (min-max) | instructions per frame |"
echo "|---|---:|---:|---:|"
for row in "${rows[@]}"; do
    name=$(field "$row" 1)
    for v in 8 1 0; do
        rts=$(awk -v p="$name" -v v=$v '$1 == p && $2 == v { for (i = 3; i <= NF; i++) if ($i ~ /^realtime_factor=/) { sub(/realtime_factor=/, "", $i); print $i } }' "$out/rt.txt" | sort -g)
        n=$(wc -l <<< "$rts")
        ipf=$(awk -v p="$name" -v v=$v '$1 == p && $2 == v { printf "%.1f", $3 / $4 }' "$out/ir.txt")
        echo "| $(field "$row" 5) | $([ $v = 0 ] && echo "0 (idle)" || echo $v) | $(sed -n "$(((n + 1) / 2))p" <<< "$rts") ($(head -n 1 <<< "$rts")-$(tail -n 1 <<< "$rts")) | $ipf |"
    done
done
