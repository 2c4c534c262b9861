#!/usr/bin/env bash
# The renderer's manual page against the program: every option `--help` lists has an entry
# in the manual's OPTIONS section, and the manual describes no option the program lacks.
#
#   tests/packaging/manpage.sh PROGRAM MANPAGE
set -euo pipefail

program="${1:?usage: $0 PROGRAM MANPAGE}"
manpage="${2:?usage: $0 PROGRAM MANPAGE}"

help=$("$program" --help)
from_help=$(grep -o -- '^  --[a-z][a-z-]*' <<< "$help" | tr -d ' ' | sort -u)

# An entry is the line after .TP that starts with the bold option name, written \-\-name.
from_man=$(awk '/^\.TP/ { getline; print }' "$manpage" | sed 's/\\-/-/g' \
    | grep -o '^\\fB--[a-z][a-z-]*' | sed 's/^\\fB//' | sort -u)

if [ -z "$from_help" ]; then
    echo "manpage.sh: $program --help lists no options" >&2
    exit 1
fi

missing=$(comm -23 <(echo "$from_help") <(echo "$from_man"))
extra=$(comm -13 <(echo "$from_help") <(echo "$from_man"))
status=0
if [ -n "$missing" ]; then
    echo "in --help but not in $manpage:" $missing >&2
    status=1
fi
if [ -n "$extra" ]; then
    echo "in $manpage but not in --help:" $extra >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "manual and --help agree on $(wc -l <<< "$from_help") options"
exit "$status"
