#!/usr/bin/env bash
# The LV2 bundle in a real Linux host: a JACK server on its dummy driver, the plug-in in
# jalv, a looping MIDI phrase over JACK MIDI and a JACK recorder on the plug-in's outputs.
# Passes when the recording holds sound that is finite and within full scale, and when a
# choice set through the host's control input takes effect: with the chorus "OFF" the two
# channels are identical, with "I+II" they differ; and when the plug-in's output port carries
# no MIDI (the instrument makes none, so a host routing that port onward must get nothing).
#
# usage: tests/hosts/jalv.sh <build-dir>
# needs: jackd2 (jackd, jack_midiseq, jack_rec, jack_connect, jack_lsp), jalv, xvfb
#
# The host is jalv's GTK front end: the console front end does not pass control values to
# a plug-in whose parameters are LV2 properties unless a UI is shown. Without a display the
# script runs itself under a virtual one.
set -euo pipefail

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a "$0" "$@"
fi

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

for tool in jackd jalv.gtk3 jack_midiseq jack_rec jack_connect jack_disconnect jack_lsp; do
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

jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 > "$work/jackd.log" 2>&1 &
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

# Runs jalv with one chorus choice, records two seconds and writes the recording's stats
# to $work/<name>.stats.
run()
{
    local name=$1 chorus=$2
    # The choice goes in through the host's control input as its plain index; the host
    # sends it to the plug-in as a parameter change before the first block.
    # -d prints every event the plug-in writes to its output port.
    jalv.gtk3 -d -x -n "$name" -c "tavik_chorus=$chorus" "$uri" < /dev/null > "$work/$name.log" 2>&1 &
    local jalv=$!
    pids+=($jalv)
    wait_for_port "$name:audio_out_1" || { cat "$work/$name.log" >&2; return 1; }

    jack_connect seq:out "$name:in"
    sleep 0.5
    jack_rec -f "$work/$name.wav" -d 2 "$name:audio_out_1" "$name:audio_out_2" > "$work/$name.rec.log" 2>&1
    jack_disconnect seq:out "$name:in"

    stop "$jalv"
    "$stats" wavstats "$work/$name.wav" > "$work/$name.stats"
    echo "midi_out $(grep -c 'midi#MidiEvent' "$work/$name.log" || true)" >> "$work/$name.stats"
}

check()
{
    # stats line, side test ("same" or "differ")
    local line=$1 expect=$2
    echo "  $line"
    read -r _ frames _ rms _ peak _ side _ finite _ midi <<< "$line"
    awk -v f="$frames" -v r="$rms" -v p="$peak" -v s="$side" -v ok="$finite" -v e="$expect" -v m="$midi" 'BEGIN {
        if (f < 48000)   { print "  too short a recording"; exit 1 }
        if (ok != 1)     { print "  non-finite samples"; exit 1 }
        if (r < 0.001)   { print "  no sound"; exit 1 }
        if (p > 1.0)     { print "  beyond full scale"; exit 1 }
        if (m != 0)      { print "  MIDI events came out of the plug-in"; exit 1 }
        if (e == "same" && s > 0.001 * r)  { print "  the channels differ with the chorus off"; exit 1 }
        if (e == "differ" && s < 0.01 * r) { print "  the channels are the same with the chorus on"; exit 1 }
    }'
}

echo "jalv: chorus OFF"
run tavik_off 0
check "$(tr '\n' ' ' < "$work/tavik_off.stats")" same

echo "jalv: chorus I+II"
run tavik_on 3
check "$(tr '\n' ' ' < "$work/tavik_on.stats")" differ

echo "jalv: passed"
