#!/usr/bin/env bash
# Runs the host checks that are not CTest tests.
#
#   tests/hosts/run-all.sh BUILD_DIR [TSAN_BUILD_DIR FUZZ_BUILD_DIR [FUZZ_SECONDS]]
#
# BUILD_DIR is a configured and built release tree (the LV2 bundle and tavik_host_reference
# must be there): the LV2 bundle in jalv over JACK.
# With the two further directories it also builds and runs the concurrency test under
# ThreadSanitizer, the processBlock fuzzer (FUZZ_SECONDS, default 60) and the LV2 run() and
# CLAP process() fuzzers (half as long each) with
# tests/fuzz/build-and-run.sh, whose fuzzers can all share FUZZ_BUILD_DIR.
set -euo pipefail

if [ $# -ne 1 ] && [ $# -lt 3 ]; then
    echo "usage: $0 BUILD_DIR [TSAN_BUILD_DIR FUZZ_BUILD_DIR [FUZZ_SECONDS]]" >&2
    exit 2
fi

here="$(cd "$(dirname "$0")" && pwd)"

echo "== the LV2 bundle in jalv over JACK"
"$here/jalv.sh" "$1"

if [ $# -ge 3 ]; then
    echo "== concurrency under ThreadSanitizer"
    "$here/tsan.sh" "$2"

    echo "== processBlock fuzzer"
    "$here/../fuzz/build-and-run.sh" process "$3" "${4:-60}"

    # The LV2 plug-in's run(): half as long, the engine under it is the one fuzzed above.
    echo "== LV2 run() fuzzer"
    "$here/../fuzz/build-and-run.sh" lv2 "$3" "$(( (${4:-60} + 1) / 2 ))"

    echo "== CLAP process() fuzzer"
    "$here/../fuzz/build-and-run.sh" clap "$3" "$(( (${4:-60} + 1) / 2 ))"
fi

echo "host checks passed"
