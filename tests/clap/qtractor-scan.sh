#!/usr/bin/env bash
# Debian's Qtractor scans a CLAP file in a program of its own, which reads "CLAP:<file>" on
# standard input and answers with one line per plug-in: type, name, audio inputs:outputs,
# MIDI inputs:outputs, parameter inputs:outputs, flags, file, index and unique id.
#
#   tests/clap/qtractor-scan.sh SCANNER TAVIK_CLAP WITH_EDITOR (1 or 0)
set -euo pipefail

scanner=$1
file=$2
editor=${3:-0}

if [ ! -x "$scanner" ]; then
    echo "qtractor-scan: no scanner at '$scanner' (scripts/install-deps installs qtractor)" >&2
    exit 1
fi

line=$(printf 'CLAP:%s\n' "$file" | timeout 60 "$scanner")
echo "$line"

# Tavik: no audio input and one stereo output, one note input, the 38 parameters, and the
# flag a plug-in with extensions gets; from the file it was given, as its only plug-in.
[[ "$line" =~ ^CLAP\|Tavik\|0:2\|1:0\|38:0\|[^|]*EXT[^|]*\|"$file"\|0\| ]] \
    || { echo "qtractor-scan: the scanner did not list Tavik as expected" >&2; exit 1; }
[ "$(wc -l <<< "$line")" -eq 1 ] || { echo "qtractor-scan: more than one plug-in listed" >&2; exit 1; }

# The editor's flag exactly when the file was built with the editor.
flags=$(cut -d'|' -f6 <<< "$line")
if [ "$editor" = 1 ]; then
    [[ ",$flags," == *,GUI,* ]] || { echo "qtractor-scan: no editor listed" >&2; exit 1; }
else
    [[ ",$flags," != *,GUI,* ]] || { echo "qtractor-scan: an editor listed in a build without one" >&2; exit 1; }
fi
