#!/usr/bin/env bash
# Builds the processBlock fuzzer with clang, libFuzzer and AddressSanitizer and runs it for
# a bounded time. It uses the same project and flags as tests/fuzz/build-and-run.sh, so both
# fuzzers can share one build directory (the framework is then compiled once).
#
#   tests/hosts/fuzz-process-block.sh BUILD_DIR [SECONDS]     (default 60 seconds)
#
# A failing input is written to BUILD_DIR/artifacts and the script exits non-zero.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [SECONDS]" >&2
    exit 2
fi

here="$(cd "$(dirname "$0")" && pwd)"
fuzz="$here/../fuzz"
build="$1"
seconds="${2:-60}"
jobs="${TAVIK_JOBS:-4}"

flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"

cmake -S "$fuzz" -B "$build" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address"
cmake --build "$build" -j "$jobs" --target tavik_process_fuzzer

mkdir -p "$build/process-corpus" "$build/artifacts"

"$build/tavik_process_fuzzer" \
    -max_total_time="$seconds" \
    -timeout=20 \
    -rss_limit_mb=2048 \
    -max_len=4096 \
    -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/process-" \
    "$build/process-corpus"
