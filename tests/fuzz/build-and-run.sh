#!/usr/bin/env bash
# Builds one of the fuzzers of this project with clang, libFuzzer and AddressSanitizer and
# runs it for a bounded time. Both fuzzers use the same project and flags, so they can share
# one build directory (the framework is then compiled once).
#
#   tests/fuzz/build-and-run.sh FUZZER BUILD_DIR [SECONDS]     (default 60 seconds)
#
# FUZZER is one of
#   state     tavik_state_fuzzer: setStateInformation over the seed corpus, with the
#             state dictionary; new inputs go to BUILD_DIR/corpus
#   process   tavik_process_fuzzer: processBlock under any MIDI bytes, parameter values
#             and block sizes; new inputs go to BUILD_DIR/process-corpus
#   lv2       tavik_lv2_fuzzer: the LV2 plug-in's run() under any control values, atom
#             sequences, block lengths and states; new inputs go to BUILD_DIR/lv2-corpus
#   clap      tavik_clap_fuzzer: the CLAP plug-in's process() under any events, parameter
#             values (NaN too), block lengths and states; new inputs go to BUILD_DIR/clap-corpus
# (the full target names are accepted too). A crashing input is written to
# BUILD_DIR/artifacts and the script exits non-zero.
set -euo pipefail

usage()
{
    echo "usage: $0 state|process|lv2|clap BUILD_DIR [SECONDS]" >&2
    exit 2
}

[ $# -ge 2 ] || usage

here="$(cd "$(dirname "$0")" && pwd)"
build="$2"
seconds="${3:-60}"
jobs="${TAVIK_JOBS:-4}"

# Per fuzzer: the target, its own options, the corpus it grows and the directories it reads.
case "$1" in
    state|tavik_state_fuzzer)
        target=tavik_state_fuzzer
        options=(-timeout=10 -max_len=16384 -dict="$here/state.dict" -artifact_prefix="$build/artifacts/")
        corpus="$build/corpus"
        # The seeds are read, never written: new inputs go to the build directory.
        seeds=("$here/corpus")
        ;;
    process|tavik_process_fuzzer)
        target=tavik_process_fuzzer
        options=(-timeout=20 -max_len=4096 -artifact_prefix="$build/artifacts/process-")
        corpus="$build/process-corpus"
        seeds=()
        ;;
    lv2|tavik_lv2_fuzzer)
        target=tavik_lv2_fuzzer
        options=(-timeout=20 -max_len=4096 -artifact_prefix="$build/artifacts/lv2-")
        corpus="$build/lv2-corpus"
        seeds=()
        ;;
    clap|tavik_clap_fuzzer)
        target=tavik_clap_fuzzer
        options=(-timeout=20 -max_len=4096 -artifact_prefix="$build/artifacts/clap-")
        corpus="$build/clap-corpus"
        seeds=()
        ;;
    *)
        usage
        ;;
esac

flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"
# Line tables are all a crash report needs for file and line; full debug information makes
# the instrumented framework build about four times slower.
optimise="-O1 -gline-tables-only -DNDEBUG"

cmake -S "$here" -B "$build" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimise" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimise" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address"
cmake --build "$build" -j "$jobs" --target "$target"

mkdir -p "$corpus" "$build/artifacts"

"$build/$target" \
    -max_total_time="$seconds" \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    "${options[@]}" \
    "$corpus" ${seeds[@]+"${seeds[@]}"}
