#!/usr/bin/env bash
# The LV2 bundle in a real Linux host: a JACK server on its dummy driver, the plug-in in
# jalv's console, a looping MIDI phrase over JACK MIDI and a JACK recorder on the plug-in's
# outputs. Passes when the console lists all 38 controls by their parameter ids, when every
# recording holds sound that is finite and within full scale, and when controls set by
# symbol through the console take effect: with the chorus "OFF" the two channels are
# identical, with "I+II" they differ; `cutoff` at 200 Hz is far darker than at 20 kHz; and
# when no MIDI leaves the plug-in (it makes none, so a host routing an output onward must
# get nothing).
#
# usage: tests/hosts/jalv.sh <build-dir>
# needs: jackd2 (jackd, jack_midiseq, jack_rec, jack_connect, jack_lsp), jalv
set -euo pipefail

build=$(realpath "${1:?usage: $0 <build-dir>}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

bundle=$(find "$build" -type d -name Tavik.lv2 -path '*Tavik_artefacts*' | head -n 1)
stats=$(find "$build" -type f -name tavik_host_reference -perm -u+x | head -n 1)
uri=$(sed -n 's/^set (TAVIK_LV2_URI "\(.*\)")$/\1/p' "$root/CMakeLists.txt")

if [ -z "$bundle" ] || [ -z "$stats" ] || [ -z "$uri" ]; then
    echo "jalv.sh: build the LV2 bundle and tavik_host_reference in $build first" >&2
    exit 1
fi

for tool in jackd jalv stdbuf jack_midiseq jack_rec jack_connect jack_disconnect jack_lsp; do
    command -v "$tool" > /dev/null || { echo "jalv.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
export JACK_DEFAULT_SERVER="tavik-e2e-$$"
export JACK_NO_AUDIO_RESERVATION=1
export LV2_PATH="$(dirname "$bundle")"
pids=()

# Ends one process this script started: politely, then for certain.
stop()
{
    kill "$1" 2> /dev/null || return 0
    for _ in $(seq 20); do
        kill -0 "$1" 2> /dev/null || break
        sleep 0.1
    done
    kill -9 "$1" 2> /dev/null || true
    wait "$1" 2> /dev/null || true
}

cleanup()
{
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop "${pids[$i]}"
    done
    rm -rf "$work"
}
trap cleanup EXIT

wait_for_port()
{
    for _ in $(seq 100); do
        jack_lsp 2> /dev/null | grep -qx "$1" && return 0
        sleep 0.1
    done
    echo "jalv.sh: no JACK port $1" >&2
    jack_lsp >&2 || true
    return 1
}

# In sync mode a cycle that runs late under load delays the stream instead of leaving a stale
# block in the recording.
jackd --no-realtime --sync --timeout 20000 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 > "$work/jackd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    jack_lsp > /dev/null 2>&1 && break
    sleep 0.1
done
jack_lsp > /dev/null 2>&1 || { cat "$work/jackd.log" >&2; exit 1; }

# A one-second loop: a C major chord built over the first half, released before the end.
jack_midiseq seq 48000 0 60 30000 6000 64 24000 12000 67 18000 > "$work/seq.log" 2>&1 &
pids+=($!)
wait_for_port seq:out

# The plug-in in jalv's console, which reads its commands from a pipe held open here.
mkfifo "$work/console"
# jalv writes to a file through a buffer; stdbuf makes it write each line at once.
stdbuf -oL jalv -d -n tavik -c chorus=0 -c fenv=0 -c fkey=0 -c cutoff=20000 "$uri" < "$work/console" > "$work/jalv.log" 2>&1 &
pids+=($!)
exec 3> "$work/console"
wait_for_port "tavik:audio_out_1" || { cat "$work/jalv.log" >&2; exit 1; }
jack_connect seq:out tavik:in

# Sends console commands and lets the plug-in settle into them.
say()
{
    printf '%s\n' "$@" >&3
    sleep 0.5
}

# Records two seconds into $work/<name>.wav and prints the recording's stats.
record()
{
    jack_rec -f "$work/$1.wav" -d 2 tavik:audio_out_1 tavik:audio_out_2 > "$work/$1.rec.log" 2>&1
    "$stats" wavstats "$work/$1.wav"
}

check()
{
    # stats line, side test ("same", "differ" or "-")
    local line=$1 expect=$2
    echo "  $line"
    read -r _ frames _ rms _ peak _ side _ finite <<< "$line"
    awk -v f="$frames" -v r="$rms" -v p="$peak" -v s="$side" -v ok="$finite" -v e="$expect" 'BEGIN {
        if (f < 48000)   { print "  too short a recording"; exit 1 }
        if (ok != 1)     { print "  non-finite samples"; exit 1 }
        if (r < 0.001)   { print "  no sound"; exit 1 }
        if (p > 1.0)     { print "  beyond full scale"; exit 1 }
        if (e == "same" && s > 0.001 * r)  { print "  the channels differ with the chorus off"; exit 1 }
        if (e == "differ" && s < 0.01 * r) { print "  the channels are the same with the chorus on"; exit 1 }
    }'
}

echo "jalv: the console lists the 38 controls by their ids"
"$stats" describe "$work/reference.xml"
ids=$(grep -o '<param id="[a-z]*"' "$work/reference.xml" | sed 's/.*id="\(.*\)"/\1/')
[ "$(echo "$ids" | wc -l)" -eq 38 ] || { echo "  the processor does not describe 38 parameters" >&2; exit 1; }
say controls
for id in $ids; do
    grep -q "^$id = " "$work/jalv.log" || { echo "  no control $id" >&2; cat "$work/jalv.log" >&2; exit 1; }
done

echo "jalv: chorus OFF, cutoff 20 kHz"
bright=$(record bright)
check "$bright" same

echo "jalv: cutoff = 200 by symbol"
say "cutoff = 200"
dark=$(record dark)
check "$dark" same
read -r _ _ _ brightRms _ <<< "$bright"
read -r _ _ _ darkRms _ <<< "$dark"
awk -v b="$brightRms" -v d="$darkRms" 'BEGIN {
    if (d >= 0.5 * b) { print "  the cutoff did not darken the sound (" d " against " b ")"; exit 1 }
}'

echo "jalv: chorus = 3 (I+II) by symbol"
say "cutoff = 20000" "chorus = 3"
check "$(record shimmer)" differ

echo "jalv: no MIDI leaves the plug-in"
midiOut=$(grep -c 'midi#MidiEvent' "$work/jalv.log" || true)
[ "$midiOut" -eq 0 ] || { echo "  $midiOut MIDI events on the plug-in's outputs" >&2; exit 1; }

echo "jalv: passed"
