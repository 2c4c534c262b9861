#!/usr/bin/env bash
# Builds the state fuzzer with clang, libFuzzer and AddressSanitizer in its own build
# directory and runs it for a bounded time over the seed corpus.
#
#   tests/fuzz/build-and-run.sh BUILD_DIR [SECONDS]     (default 60 seconds)
#
# New inputs the fuzzer finds go to BUILD_DIR/corpus; a crashing input is written to
# BUILD_DIR/artifacts and the script exits non-zero.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [SECONDS]" >&2
    exit 2
fi

here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-60}"
jobs="${TAVIK_JOBS:-4}"

flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"

cmake -S "$here" -B "$build" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address"
cmake --build "$build" -j "$jobs" --target tavik_state_fuzzer

mkdir -p "$build/corpus" "$build/artifacts"

# The seeds are read, never written: new inputs go to the build directory.
"$build/tavik_state_fuzzer" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -max_len=16384 \
    -print_final_stats=1 \
    -dict="$here/state.dict" \
    -artifact_prefix="$build/artifacts/" \
    "$build/corpus" "$here/corpus"
