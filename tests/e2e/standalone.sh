#!/usr/bin/env bash
# The standalone application, tried as a new user would: a fresh settings folder, a JACK
# server on its dummy driver as the audio device, a virtual display.
#
#   tests/e2e/standalone.sh BUILD_DIR
#
# Checks that a window titled "Tavik" appears and the program keeps running, that two copies
# run side by side, that closing the window quits cleanly and writes the settings file with
# the plug-in state and the window position, that a preset chosen in the editor, the window
# position and an edited sound come back after a restart, that "Reset to default state"
# stores the defaults, that a damaged stored state leaves the defaults, that --settings and
# --state keep the settings and the sound in files of their own, and that --no-audio opens
# no device and keeps the stored one. Installs what it needs when it is missing. The standalone target must be built (Tavik_Standalone).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"

app="$(find "$build" -type f -perm -u+x -path '*/Standalone/Tavik' | head -n 1)"
if [ -z "$app" ]; then
    echo "FAIL: no standalone application under $build (build the target Tavik_Standalone)" >&2
    exit 1
fi

# ---------------------------------------------------------------------------------------
# Packages: only when something is missing.
if [ -z "${TAVIK_E2E_INNER:-}" ]; then
    missing=()
    for p in xvfb xauth xdotool jackd2 libx11-dev python3; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done

    if [ ${#missing[@]} -gt 0 ]; then
        sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        echo "Installing: ${missing[*]}"
        echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi

    # -noreset keeps the protocol atoms alive between clients.
    export TAVIK_E2E_INNER=1
    exec xvfb-run -a -s "-noreset -screen 0 1280x1024x24" "$0" "$@"
fi

# ---------------------------------------------------------------------------------------
# Inside the virtual display from here on.
work="$(mktemp -d /tmp/tavik-e2e.XXXXXX)"
pids=()

cleanup()
{
    local status=$?
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if [ $status -ne 0 ]; then
        for log in "$work"/*.log; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

step()
{
    echo "== $*"
}

# What the steps below wait for (a window, a quit, a menu) they poll for, up to this many
# seconds each: a busy machine is slow, not wrong.
limit="${TAVIK_E2E_WAIT_SECONDS:-60}"
deadline()   # deadline: the moment, in $SECONDS, the wait that starts now runs out
{
    echo $((SECONDS + limit))
}

# A fresh user: no settings yet.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME"
settings="$HOME/.config/Tavik.settings"

cc -O1 -o "$work/xclose" "$here/xclose.c" -lX11
"$work/xclose" --intern

# A JACK server of our own, by name, so parallel runs do not meet.
export JACK_DEFAULT_SERVER="tavik-e2e-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
pids+=($!)
jack_wait -w -t "$limit" > /dev/null 2>&1 || fail "waited $limit s for the JACK dummy server to start"

# Starts a copy in the background (a child of this shell, so that its exit status can be
# collected), with the options that follow the name, and leaves its process id in $started.
start_app()
{
    "$app" "${@:2}" > "$work/app-$1.log" 2>&1 &
    started=$!
    pids+=("$started")
}

# The id of the visible window titled exactly "Tavik" that belongs to the process.
find_window()
{
    local pid="$1" until
    until=$(deadline)
    while [ $SECONDS -lt "$until" ]; do
        kill -0 "$pid" 2>/dev/null || return 1
        for w in $(xdotool search --onlyvisible --name '^Tavik$' 2>/dev/null || true); do
            if [ "$(xdotool getwindowpid "$w" 2>/dev/null || true)" = "$pid" ]; then
                echo "$w"
                return 0
            fi
        done
        sleep 0.1
    done
    return 1
}

# Closes the window as its close button would and waits for a clean exit. The framework
# reads the display's events only when its connection becomes readable: a request that
# another call of the application happened to read from the connection first waits for the
# next event, and an idle virtual display sends none. A user would click again; so does
# this, every five seconds, until the application quits or the wait runs out.
close_app()
{
    local pid="$1" window="$2"
    "$work/xclose" "$window" || fail "could not ask window $window to close"

    local until asked=$SECONDS
    until=$(deadline)
    while [ $SECONDS -lt "$until" ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            local status=0
            wait "$pid" || status=$?
            [ "$status" -eq 0 ] || fail "the application exited with status $status"
            return 0
        fi
        if [ $((SECONDS - asked)) -ge 5 ]; then
            echo "   the window did not close within 5 s: asking again"
            "$work/xclose" "$window" 2>/dev/null || true
            asked=$SECONDS
        fi
        sleep 0.1
    done
    fail "waited $limit s for the application to quit after its window was closed"
}

summary()
{
    python3 "$here/settings_tool.py" show "$settings"
}

field()
{
    python3 -c 'import json, sys
d = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    d = d.get(k) if isinstance(d, dict) else None
print("" if d is None else (d if isinstance(d, (str, int, float)) else json.dumps(d)))' "$1" "$2"
}

# True when the number $1 is $2 within the precision a skewed range keeps through 0..1.
near()
{
    python3 -c 'import sys
a, b = float(sys.argv[1] or "nan"), float(sys.argv[2])
sys.exit(0 if abs(a - b) <= 1e-5 * max(1.0, abs(b)) else 1)' "$1" "$2"
}

# ---------------------------------------------------------------------------------------
step "first start with a fresh settings folder"
[ ! -e "$settings" ] || fail "the settings file exists before the first start"
start_app first
pid1=$started
win1="$(find_window "$pid1")" || fail "waited $limit s for a window titled \"Tavik\""

sleep 3
kill -0 "$pid1" 2>/dev/null || fail "the application stopped by itself"

# The audio device: the JACK server, since it is the one audio device there is.
if jack_lsp 2>/dev/null | grep -q '^Tavik:'; then
    echo "   playing through JACK: $(jack_lsp | grep '^Tavik:' | tr '\n' ' ')"
else
    echo "   note: the application has no JACK ports (another audio device was chosen)"
fi

step "a second copy at the same time"
start_app second
pid2=$started
win2="$(find_window "$pid2")" || fail "waited $limit s for the second copy's window"
[ "$win1" != "$win2" ] || fail "both copies report the same window"
sleep 2
kill -0 "$pid1" 2>/dev/null || fail "the first copy stopped when the second started"
kill -0 "$pid2" 2>/dev/null || fail "the second copy stopped by itself"
close_app "$pid2" "$win2"
kill -0 "$pid1" 2>/dev/null || fail "closing the second copy stopped the first"

# The second copy was never touched: what it stored is a new user's state.
[ -f "$settings" ] || fail "no settings file at $settings after a clean quit"
fresh="$(summary)"
echo "   $fresh" | cut -c 1-200
for key in filterState audioSetup windowX windowY tempo; do
    grep -q "\"$key\"" <<< "$(field "$fresh" keys)" || fail "the settings file has no \"$key\""
done
[ "$(field "$fresh" rootTag)" = "Tavik" ] || fail "filterState does not hold the state (root tag $(field "$fresh" rootTag))"
[ "$(field "$fresh" program)" = "0" ] || fail "a new user's program is $(field "$fresh" program), not 0"
nparams="$(python3 -c 'import json, sys; print(len(json.loads(sys.argv[1])["params"]))' "$fresh")"
[ "$nparams" = "38" ] || fail "filterState holds $nparams parameters, not 38"
near "$(field "$fresh" params.cutoff)" 2500 || fail "a new user's cutoff is $(field "$fresh" params.cutoff)"
# "audioSetup" holds a device setup only once the user has chosen one in the settings dialog.
[ -z "$(field "$fresh" deviceType)" ] || echo "   audio device type: $(field "$fresh" deviceType)"

step "choose a preset with the editor's next button, move the window, quit by closing it"
# The window: a 26-pixel title bar and a 4-pixel resizing border around the editor, which is
# drawn at 1120 x 640 and scaled to the window; the next button's centre is at (1057, 32).
width="$(xdotool getwindowgeometry "$win1" | awk '/Geometry/ { split ($2, g, "x"); print g[1] }')"
read -r nextX nextY < <(awk -v w="$width" 'BEGIN { s = (w - 8) / 1120; printf "%d %d\n", 4 + 1057 * s, 30 + 32 * s }')
for _ in 1 2 3; do
    xdotool mousemove --window "$win1" "$nextX" "$nextY" click 1
    sleep 0.3
done
xdotool windowmove "$win1" 137 91
sleep 1
close_app "$pid1" "$win1"

first="$(summary)"
[ "$(field "$first" program)" = "3" ] \
    || fail "three clicks on the next button left program $(field "$first" program), not 3 (clicked at $nextX,$nextY of a window $width wide)"
near "$(field "$first" params.cutoff)" 650 || fail "program 3's cutoff is $(field "$first" params.cutoff), not 650"
[ "$(field "$first" windowX)" = "137" ] && [ "$(field "$first" windowY)" = "91" ] \
    || fail "window position stored as $(field "$first" windowX),$(field "$first" windowY), not 137,91"

step "restart: the program, its sound and the window position come back"
start_app restart
pid3=$started
win3="$(find_window "$pid3")" || fail "waited $limit s for the window after the restart"
# The window may be placed after it is shown: wait for the position, up to the limit.
until=$(deadline)
while :; do
    position="$(xdotool getwindowgeometry "$win3" | awk '/Position/ { print $2 }')"
    [ "$position" != "137,91" ] && [ $SECONDS -lt "$until" ] || break
    sleep 0.1
done
[ "$position" = "137,91" ] || fail "the window reopened at $position, not 137,91 (waited $limit s)"
close_app "$pid3" "$win3"
restored="$(summary)"
[ "$(field "$restored" program)" = "3" ] || fail "the restored program is $(field "$restored" program), not 3"
[ "$(field "$restored" params)" = "$(field "$first" params)" ] || fail "the restored parameters differ from the saved ones"

# Program 18 with values no preset has: an edited cutoff, a changed choice and the volume.
python3 "$here/settings_tool.py" edit "$settings" 18 cutoff=1234.5 chorus=3 volume=-9.5

step "restart with an edited sound in the settings: it is the one that plays and is saved"
start_app edited
pid5=$started
win5="$(find_window "$pid5")" || fail "waited $limit s for the window after the restart"
sleep 2
close_app "$pid5" "$win5"

second="$(summary)"
[ "$(field "$second" program)" = "18" ] || fail "the restored program is $(field "$second" program), not 18"
near "$(field "$second" params.cutoff)" 1234.5 || fail "the restored cutoff is $(field "$second" params.cutoff)"
near "$(field "$second" params.chorus)" 3 || fail "the restored chorus is $(field "$second" params.chorus)"
near "$(field "$second" params.volume)" -9.5 || fail "the restored volume is $(field "$second" params.volume)"
[ "$(field "$second" params.reso)" = "$(field "$first" params.reso)" ] || fail "an untouched parameter changed"

step "Options, Reset to default state: every parameter at its default, program 0"
start_app reset
pid6=$started
win6="$(find_window "$pid6")" || fail "waited $limit s for the window for the reset"
# The Options button sits at (8, 6) in the title bar, 60 x 18; in its menu (a window named
# "menu"), the key Up picks the last item, "Reset to default state". The keys go to the menu
# only once it is shown.
menu_shown() { [ -n "$(xdotool search --all --onlyvisible --pid "$pid6" --name '^menu$' 2>/dev/null || true)" ]; }
xdotool mousemove --window "$win6" 38 15 click 1
until=$(deadline)
nudged=$SECONDS
until menu_shown; do
    [ $SECONDS -lt "$until" ] || fail "waited $limit s for the Options menu after clicking Options"
    # A click the application left unread (see close_app) is read with the next event: a
    # small move of the mouse within the button gives it one.
    if [ $((SECONDS - nudged)) -ge 5 ]; then
        echo "   no menu within 5 s of the click: moving the mouse"
        xdotool mousemove --window "$win6" 39 15
        nudged=$SECONDS
    fi
    sleep 0.1
done
xdotool key Up
sleep 0.3
xdotool key Return
until=$(deadline)
while menu_shown; do
    [ $SECONDS -lt "$until" ] || fail "waited $limit s for the Options menu to close after Return"
    sleep 0.1
done
close_app "$pid6" "$win6"
reset="$(summary)"
[ "$(field "$reset" program)" = "0" ] || fail "after a reset the program is $(field "$reset" program), not 0"
near "$(field "$reset" params.cutoff)" 2500 || fail "after a reset the cutoff is $(field "$reset" params.cutoff)"
near "$(field "$reset" params.volume)" -6 || fail "after a reset the volume is $(field "$reset" params.volume)"
near "$(field "$reset" params.chorus)" 1 || fail "after a reset the chorus is $(field "$reset" params.chorus)"

step "a settings file with a damaged state: the application starts at its defaults"
python3 - "$settings" <<'EOF'
import sys
import xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
for v in tree.getroot().findall("VALUE"):
    if v.get("name") == "filterState":
        v.set("val", "40.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn")
tree.write(sys.argv[1], encoding="UTF-8", xml_declaration=True)
EOF
start_app damaged
pid4=$started
win4="$(find_window "$pid4")" || fail "waited $limit s for a window with a damaged state in the settings"
sleep 2
close_app "$pid4" "$win4"
third="$(summary)"
[ "$(field "$third" program)" = "0" ] || fail "after a damaged state the program is $(field "$third" program)"
near "$(field "$third" params.cutoff)" 2500 || fail "after a damaged state the cutoff is $(field "$third" params.cutoff)"

step "--settings and --state: another pair of files, the user's own untouched"
before="$(md5sum < "$settings")"
session="$work/session"
mkdir -p "$session"
start_app session --settings "$session/tavik.settings" --state "$session/tavik.state"
pid7=$started
win7="$(find_window "$pid7")" || fail "waited $limit s for the window with --settings and --state"
sleep 1
close_app "$pid7" "$win7"
[ -f "$session/tavik.settings" ] || fail "--settings: no settings file at $session/tavik.settings after a quit"
[ -f "$session/tavik.state" ] || fail "--state: no state file at $session/tavik.state after a quit"
[ "$(head -c 4 "$session/tavik.state" | od -An -tx1 | tr -d ' ')" = "56433221" ] \
    || fail "--state: $session/tavik.state does not hold a stored state"
elsewhere="$(python3 "$here/settings_tool.py" show "$session/tavik.settings" 2>/dev/null || true)"
[ "$(field "$elsewhere" tempo)" = "120.0" ] || fail "--settings: the file's tempo is '$(field "$elsewhere" tempo)', not 120 ($elsewhere)"
grep -q '"filterState"' <<< "$(field "$elsewhere" keys)" && fail "--state: the sound went to the settings file too"
[ "$(md5sum < "$settings")" = "$before" ] || fail "--settings: the user's own settings file changed"

step "--no-audio: the window without an audio device; the stored device stays"
python3 - "$settings" <<'PYEOF'
import sys
import xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
root = tree.getroot()
for v in root.findall("VALUE"):
    if v.get("name") == "audioSetup":
        root.remove(v)
value = ET.SubElement(root, "VALUE", name="audioSetup")
ET.SubElement(value, "DEVICESETUP", deviceType="JACK", audioOutputDeviceName="system",
              audioInputDeviceName="system", audioDeviceRate="48000.0")
tree.write(sys.argv[1], encoding="UTF-8", xml_declaration=True)
PYEOF
start_app silent --no-audio
pid8=$started
win8="$(find_window "$pid8")" || fail "waited $limit s for the window with --no-audio"
sleep 2
if jack_lsp 2>/dev/null | grep -q '^Tavik:'; then
    fail "--no-audio: the application has JACK ports: $(jack_lsp | grep '^Tavik:' | tr '\n' ' ')"
fi
close_app "$pid8" "$win8"
kept="$(summary)"
[ "$(field "$kept" deviceType)/$(field "$kept" audioOutputDeviceName)" = "JACK/system" ] \
    || fail "--no-audio: the stored device became '$(field "$kept" deviceType)/$(field "$kept" audioOutputDeviceName)'"

echo "PASS: standalone end-to-end"
