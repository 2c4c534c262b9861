#!/usr/bin/env bash
# Builds the concurrency test with clang and ThreadSanitizer (JUCE and our sources alike) in
# its own build directory and runs it; any data race report fails it.
#
#   tests/hosts/tsan.sh BUILD_DIR
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
jobs="${TAVIK_JOBS:-4}"
flags="-fsanitize=thread -fno-omit-frame-pointer"
# Line tables are all a race report needs for file and line; full debug information makes
# the instrumented framework build about four times slower.
optimise="-O1 -gline-tables-only -DNDEBUG"

cmake -S "$here/tsan" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimise" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimise" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build" -j "$jobs" --target tavik_concurrency_tests

TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    "$build/tavik_concurrency_tests"
