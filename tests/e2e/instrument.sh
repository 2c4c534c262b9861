#!/usr/bin/env bash
# The whole instrument, tried as a new user would: the standalone application on a JACK
# server with the dummy driver, a note played by clicking the on-screen keyboard and one
# by a computer-keyboard key, the output recorded from JACK and measured (heard, at the
# key's pitch, silent after release), then ">" clicked and the program change checked in
# the state the application saves when it quits.
#
# usage: tests/e2e/instrument.sh BUILD_DIR      (runs itself under xvfb-run when there is no display)
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

app="$build/Tavik_artefacts/Release/Standalone/Tavik"
[ -x "$app" ] || { echo "FAIL: no standalone application at $app" >&2; exit 1; }

work="$(mktemp -d)"
export HOME="$work/home"
mkdir -p "$HOME/.config"
export JACK_DEFAULT_SERVER="tavik-e2e-$$"
export JACK_NO_AUDIO_RESERVATION=1

jackPid=""
appPid=""
cleanup()
{
    [ -n "$appPid" ] && kill "$appPid" 2>/dev/null && wait "$appPid" 2>/dev/null
    [ -n "$jackPid" ] && kill "$jackPid" 2>/dev/null && wait "$jackPid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
check()   # check DESCRIPTION COMMAND...: reports and counts a failed condition
{
    local what="$1"
    shift
    if "$@"; then
        echo "ok:   $what"
    else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}
pyCheck() { python3 -c "import sys; sys.exit(0 if ($1) else 1)"; }

# Nothing here waits a fixed time for the machine: each step polls for what it needs, for up
# to this many seconds (a busy machine is slow, not wrong), and a step that runs out of time
# says what it waited for.
limit="${TAVIK_E2E_WAIT_SECONDS:-60}"
waited=0
wait_until()   # wait_until DESCRIPTION COMMAND...: true once the command is, within the limit
{
    local what="$1" start=$SECONDS
    shift
    until "$@"; do
        if [ $((SECONDS - start)) -ge "$limit" ]; then
            echo "FAIL: waited $limit s for $what"
            return 1
        fi
        sleep 0.1
    done
    waited=$((SECONDS - start))
}
give_up()   # give_up: the logs, then the end; for a step nothing after it can do without
{
    echo "--- jackd"; tail -n 20 "$work/jackd.log"
    echo "--- the application"; tail -n 20 "$work/app.log"
    exit 1
}

# A clean sound for measuring pitch: a sawtooth alone, no chorus, no drift, no
# resonance, the filter fixed, a short release.
settings="$HOME/.config/Tavik.settings"
python3 "$here/settings_tool.py" write "$settings" \
    pulse=0 saw=1 sub=0 noise=0 reso=0 fenv=0 fkey=0 flfo=0 cutoff=3000 \
    chorus=0 drift=0 er=0.05 dmix=0 rmix=0 volume=-6

# Synchronous: each cycle waits (up to the client timeout, in ms) for every client, so a
# process cycle that comes late on a busy machine delays the stream instead of leaving a
# stale block in it, which would shift the recorded pitch.
jackd --no-realtime --sync --timeout 20000 -d dummy -r 48000 -p 256 > "$work/jackd.log" 2>&1 &
jackPid=$!
jack_wait -w -t "$limit" > /dev/null || { echo "FAIL: waited $limit s for the JACK server to start"; give_up; }

"$app" > "$work/app.log" 2>&1 &
appPid=$!

app_runs() { kill -0 "$appPid" 2>/dev/null || { echo "FAIL: the application quit by itself"; give_up; }; }
window=""
window_mapped()
{
    app_runs
    window="$(xdotool search --onlyvisible --name '^Tavik$' 2>/dev/null | head -n 1)"
    [ -n "$window" ]
}
wait_until "the application's window to be mapped" window_mapped || give_up

ports=()
output_ports()
{
    app_runs
    ports=($(jack_lsp 2>/dev/null | grep '^Tavik:' | grep -i out | head -n 2))
    [ ${#ports[@]} -eq 2 ]
}
wait_until "the application's two JACK output ports" output_ports || { jack_lsp; give_up; }

# The editor fills the window below the title bar, inside an equal border.
eval "$(xdotool getwindowgeometry --shell "$window")"
border=$(( (WIDTH - 1120) / 2 ))
originX=$(( X + border ))
originY=$(( Y + HEIGHT - 640 - border ))
click_at() { xdotool mousemove --sync $((originX + $1)) $((originY + $2)); }

# jack_rec takes whole seconds. Its own buffer holds about ten of them, so that its disk writer
# falling behind on a busy machine loses nothing; should it lose a block all the same it
# says so, and the recording counts as failed.
record()   # record FILE SECONDS: the application's outputs, connected to the recorder
{
    if ! jack_rec -f "$1" -d "$2" -b 16 -B 524288 "${ports[@]}" > "$1.log" 2>&1 \
        || grep -q "overrun" "$1.log"; then
        echo "FAIL: recording ${ports[*]} into $(basename "$1")"
        cat "$1.log"
        give_up
    fi
}
peak() { python3 "$here/analyse.py" "$1" level; }
# One second of the outputs, peak above $1 (sounding) or below it (silent).
level_above() { record "$work/probe.wav" 1; pyCheck "$(peak "$work/probe.wav") > $1"; }
level_below() { record "$work/probe.wav" 1; pyCheck "$(peak "$work/probe.wav") < $1"; }

measure_note()   # measure_note NAME FREQUENCY PRESS RELEASE
{
    local name="$1" freq="$2" press="$3" release="$4"
    $press
    if ! wait_until "$name to sound (a peak above 0.01 in one second of ${ports[*]})" level_above 0.01; then
        $release
        failures=$((failures + 1))
        return
    fi
    echo "      $name sounded after ${waited} s"
    record "$work/$name-held.wav" 2
    $release

    local level pitch
    level="$(peak "$work/$name-held.wav")"
    pitch="$(python3 "$here/analyse.py" "$work/$name-held.wav" pitch 0.2 1.8)"
    echo "      $name: peak $level while held, ${pitch} Hz (expected $freq)"
    check "$name is heard while held" pyCheck "$level > 0.01"
    check "$name is at its pitch within 5 cents" \
        pyCheck "$pitch > 0 and abs(1200 * __import__('math').log2($pitch / $freq)) < 5"
    # The release is 50 ms: silence comes as soon as the release reaches the application.
    if wait_until "$name to fall silent after release (a peak below 0.001 in one second)" level_below 0.001; then
        echo "ok:   $name stops after release (silent after ${waited} s)"
    else
        failures=$((failures + 1))
    fi
}

# A3 (note 57) on the on-screen keyboard: the 20th white key from note 24.
keyX=$(python3 -c "print(int(14 + 19 * 21.84 + 10.92))")
mouse_press() { click_at "$keyX" 615; xdotool mousedown 1; }
mouse_release() { xdotool mouseup 1; }
measure_note "mouse-A3" 220.0 mouse_press mouse_release

# The key "a" plays C (note 72) with the framework's default mapping, once the
# keyboard has the focus the click gave it.
key_press() { xdotool keydown a; }
key_release() { xdotool keyup a; }
measure_note "key-C5" 523.2511 key_press key_release

# ">" steps from program 0 to program 1; the saved state records it. The clicks reach the
# application in order, so the close button's comes after the program change.
click_at 1057 32
xdotool mousedown 1
sleep 0.1
xdotool mouseup 1
# Closing the window with its close button stores the plug-in state, as a user's quit does.
xdotool mousemove --sync $((X + WIDTH - border - 13)) $((Y + border + 13))
xdotool click 1
app_quit() { ! kill -0 "$appPid" 2>/dev/null; }
if ! wait_until "the application to quit after its close button was clicked" app_quit; then
    failures=$((failures + 1))
    kill -INT "$appPid"
fi
wait "$appPid" || true
appPid=""
program="$(python3 "$here/settings_tool.py" program "$settings")"
check "\">\" changes the program (saved program $program)" test "$program" = "1"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
