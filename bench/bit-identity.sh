#!/usr/bin/env bash
# Proves that the working tree renders exactly what another commit renders, bit for bit:
#   bench/bit-identity.sh <git ref> [--juce]
# Builds tavik_render_raw (every factory preset through a fixed phrase with the engine
# alone, at 44.1, 48 and 96 kHz, with and without the arpeggiator) from the ref and from
# the working tree, and compares the hashes of their raw output. With --juce, also builds
# the regression test at both and compares the raw renders of the fingerprints' phrase
# through the whole plug-in (minutes, not seconds). A ref older than these programs gets
# the working tree's copies of them.
set -euo pipefail

usage="usage: bit-identity.sh <git ref> [--juce]"
ref=${1:?$usage}
juce=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
jobs=$(nproc)

mkdir -p "$work/old"
git -C "$root" archive "$ref" | tar -x -C "$work/old"
if [[ ! -f "$work/old/bench/render_raw.cpp" ]]; then
    mkdir -p "$work/old/dsp"
    cp "$root/dsp/Lanes.h" "$work/old/dsp/" # the denormal guard it uses
    cp "$root/bench/render_raw.cpp" "$work/old/bench/"
    printf 'add_executable (tavik_render_raw render_raw.cpp)\ntarget_link_libraries (tavik_render_raw PRIVATE tav_dsp tav_warnings)\n' \
        >> "$work/old/bench/CMakeLists.txt"
fi
if [[ -n "$juce" ]] && ! grep -q -- '--raw' "$work/old/tests/tools/RegressionTest.cpp"; then
    cp "$root/tests/tools/RegressionTest.cpp" "$work/old/tests/tools/"
fi

# Builds the given source tree into its own build folder and leaves the renders in $2.
render() {
    local src=$1 out=$2 build=$1/build-identity
    [[ "$src" == "$root" ]] && build=$work/new-build
    local with=OFF
    [[ -n "$juce" ]] && with=ON
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_WITH_JUCE=$with "${launcher[@]}" > /dev/null
    cmake --build "$build" -j "$jobs" --target tavik_render_raw > /dev/null
    mkdir -p "$out"
    "$build/bench/tavik_render_raw" > "$out/engine.txt"
    if [[ -n "$juce" ]]; then
        cmake --build "$build" -j "$jobs" --target tavik_render_regression > /dev/null
        "$build/tests/tools/tavik_render_regression" --raw "$out/phrase"
    fi
}

echo "building and rendering $ref"
render "$work/old" "$work/old-out"
echo "building and rendering the working tree"
render "$root" "$work/new-out"

status=0
if ! diff "$work/old-out/engine.txt" "$work/new-out/engine.txt"; then
    echo "engine renders differ from $ref (hashes above)"
    status=1
else
    echo "engine: $(wc -l < "$work/new-out/engine.txt") renders identical to $ref"
fi
if [[ -n "$juce" ]]; then
    for f in "$work/old-out/phrase"/*.raw; do
        if ! cmp -s "$f" "$work/new-out/phrase/$(basename "$f")"; then
            echo "plug-in render of program $(basename "$f" .raw) differs from $ref"
            status=1
        fi
    done
    [[ $status -eq 0 ]] && echo "plug-in: $(ls "$work/new-out/phrase" | wc -l) renders of the regression phrase identical to $ref"
fi
exit $status
