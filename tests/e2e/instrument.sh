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

# A clean sound for measuring pitch: a sawtooth alone, no chorus, no drift, no
# resonance, the filter fixed, a short release.
settings="$HOME/.config/Tavik.settings"
python3 "$here/settings_tool.py" write "$settings" \
    pulse=0 saw=1 sub=0 noise=0 reso=0 fenv=0 fkey=0 flfo=0 cutoff=3000 \
    chorus=0 drift=0 er=0.05 dmix=0 rmix=0 volume=-6

jackd --no-realtime -d dummy -r 48000 -p 256 > "$work/jackd.log" 2>&1 &
jackPid=$!
jack_wait -w -t 10 > /dev/null

"$app" > "$work/app.log" 2>&1 &
appPid=$!

window="$(xdotool search --sync --onlyvisible --name '^Tavik$' | head -n 1)"
for _ in $(seq 50); do
    jack_lsp 2>/dev/null | grep -q '^Tavik:' && break
    sleep 0.2
done
sleep 1
ports=($(jack_lsp 2>/dev/null | grep '^Tavik:' | grep -i out | head -n 2))
[ ${#ports[@]} -ge 1 ] || { echo "FAIL: the application has no JACK output ports"; jack_lsp; cat "$work/app.log"; exit 1; }

# The editor fills the window below the title bar, inside an equal border.
eval "$(xdotool getwindowgeometry --shell "$window")"
border=$(( (WIDTH - 1120) / 2 ))
originX=$(( X + border ))
originY=$(( Y + HEIGHT - 640 - border ))
click_at() { xdotool mousemove --sync $((originX + $1)) $((originY + $2)); }

record()   # record FILE SECONDS
{
    jack_rec -f "$1" -d "$2" -b 16 "${ports[@]}" > /dev/null 2>&1
}

measure_note()   # measure_note NAME FREQUENCY PRESS RELEASE
{
    local name="$1" freq="$2" press="$3" release="$4"
    record "$work/$name-held.wav" 1.5 &
    local rec=$!
    sleep 0.2
    $press
    wait "$rec"
    $release
    sleep 1.0
    record "$work/$name-after.wav" 0.5

    local level pitch after
    level="$(python3 "$here/analyse.py" "$work/$name-held.wav" level)"
    pitch="$(python3 "$here/analyse.py" "$work/$name-held.wav" pitch 0.6 1.4)"
    after="$(python3 "$here/analyse.py" "$work/$name-after.wav" level)"
    echo "      $name: peak $level while held, ${pitch} Hz (expected $freq), peak $after after release"
    check "$name is heard" pyCheck "$level > 0.01"
    check "$name is at its pitch within 5 cents" \
        pyCheck "$pitch > 0 and abs(1200 * __import__('math').log2($pitch / $freq)) < 5"
    check "$name stops after release" pyCheck "$after < 0.001"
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

# ">" steps from program 0 to program 1; the saved state records it.
click_at 1057 32
sleep 0.3
xdotool mousedown 1
sleep 0.1
xdotool mouseup 1
sleep 0.5
# Closing the window with its close button stores the plug-in state, as a user's quit does.
xdotool mousemove --sync $((X + WIDTH - border - 13)) $((Y + border + 13))
sleep 0.3
xdotool click 1
for _ in $(seq 50); do
    kill -0 "$appPid" 2>/dev/null || break
    sleep 0.2
done
if kill -0 "$appPid" 2>/dev/null; then
    echo "FAIL: the close button did not quit the application"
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
