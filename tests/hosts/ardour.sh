#!/usr/bin/env bash
# The LV2 bundle in Ardour's headless Lua host (Debian's ardour, ardour7-lua), on the dummy
# backend: the 38 controls are listed by their names, all automatable, and the cutoff takes
# an automation ramp. Not part of scripts/test: Ardour is a large install for one check.
#
# usage: tests/hosts/ardour.sh <build-dir>
set -euo pipefail

build=$(realpath "${1:?usage: $0 <build-dir>}")
here=$(cd "$(dirname "$0")" && pwd)
bundle=$(find "$build" -type d -name Tavik.lv2 -path '*Tavik_artefacts*' | head -n 1)
reference=$(find "$build" -type f -name tavik_host_reference -perm -u+x | head -n 1)
command -v ardour7-lua > /dev/null || { echo "ardour.sh: ardour7-lua is missing (apt-get install ardour)" >&2; exit 1; }
[ -n "$bundle" ] && [ -n "$reference" ] || { echo "ardour.sh: build the LV2 bundle and tavik_host_reference in $build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A home of its own, so Ardour's settings and plug-in cache start empty.
HOME="$work" LV2_PATH="$(dirname "$bundle")" timeout 300 \
    ardour7-lua "$here/ardour-controls.lua" "$work/session" > "$work/ardour.log" 2>&1 || true

# The names, in order, as the processor itself gives them to hosts.
"$reference" describe "$work/reference.xml"
expected=$(grep -o '<param id="[^"]*" name="[^"]*"' "$work/reference.xml" | sed 's/.* name="\(.*\)"/\1/; s/&gt;/>/g; s/&amp;/\&/g')
names=$(sed -n 's/^control //p' "$work/ardour.log")

if ! grep -qx "controls 38 automatable 38" "$work/ardour.log" \
    || [ "$names" != "$expected" ] \
    || ! grep -qx "cutoff automation points 2" "$work/ardour.log"; then
    echo "ardour.sh: Ardour does not see the 38 automatable controls" >&2
    tail -n 60 "$work/ardour.log" >&2
    exit 1
fi

echo "ardour: 38 controls, all automatable; the cutoff takes automation"
