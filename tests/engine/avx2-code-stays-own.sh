#!/bin/sh
# Fails unless the given object file, built for AVX2, defines no weak function. A weak
# function there is a shared inline function (a lane operation, a step of the voice)
# that was not inlined: the linker keeps one copy of it for every caller, and if it kept
# this one, the four-lane path would run AVX2 instructions on processors without them.
# Usage: avx2-code-stays-own.sh <object file>
set -eu
object=${1:?usage: avx2-code-stays-own.sh <object file>}
[ -f "$object" ] || { echo "no object file $object" >&2; exit 1; }
weak=$(nm -C --defined-only "$object" | grep ' W ' || true)
if [ -n "$weak" ]; then
    echo "$object leaves weak functions built for AVX2:"
    echo "$weak"
    exit 1
fi
echo "$object: $(nm --defined-only "$object" | grep -c ' T ') functions of its own, no weak one"
