#!/usr/bin/env bash
# The standalone under a session manager: a small session manager of the tests' own
# (tests/e2e/nsm_server.c) on localhost, a JACK server on its dummy driver, a virtual display.
#
#   tests/e2e/nsm.sh BUILD_DIR      (runs itself under xvfb-run when there is no display)
#
# Checks that the application announces itself, opens in the project folder the session
# gives, names its JACK client after the client id, starts hidden in a new session, shows its
# window on request and says so, reports unsaved changes, writes its two files only when the
# session saves, quits at once with status 0 on SIGTERM without writing anything more, that
# a second start in the same folder comes back with the saved sound and window, and that a
# damaged project is refused.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"

if [ -z "${DISPLAY:-}" ]; then
    # -noreset keeps the protocol atoms alive between clients.
    exec xvfb-run -a -s "-noreset -screen 0 1600x1000x24" "$0" "$@"
fi

app="$build/Tavik_artefacts/Release/Standalone/Tavik"
[ -x "$app" ] || { echo "FAIL: no standalone application at $app" >&2; exit 1; }

work="$(mktemp -d)"
export HOME="$work/home"
mkdir -p "$HOME/.config"
export JACK_DEFAULT_SERVER="tavik-nsm-$$"
export JACK_NO_AUDIO_RESERVATION=1
project="$work/session/Tavik.nABCD"
clientId="Tavik.nABCD"
title="Tavik-bass"

jackPid=""
appPid=""
serverPid=""
cleanup()
{
    local status=$?
    set +e
    [ -n "$appPid" ] && { kill -KILL "$appPid"; wait "$appPid"; } 2>/dev/null
    [ -n "$serverPid" ] && { kill "$serverPid"; wait "$serverPid"; } 2>/dev/null
    [ -n "$jackPid" ] && { kill "$jackPid"; wait "$jackPid"; } 2>/dev/null
    if [ $status -ne 0 ]; then
        for log in "$work"/*.log; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
        done
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}
ok() { echo "ok:   $*"; }

# Each step polls for what it needs, up to this many seconds: a busy machine is slow, not wrong.
limit="${TAVIK_E2E_WAIT_SECONDS:-60}"
wait_until()   # wait_until DESCRIPTION COMMAND...: true once the command is, else the end
{
    local what="$1" start=$SECONDS
    shift
    until "$@"; do
        [ $((SECONDS - start)) -lt "$limit" ] || fail "waited $limit s for $what"
        sleep 0.1
    done
}

cc -O1 -o "$work/nsm_server" "$here/nsm_server.c" $(pkg-config --cflags --libs liblo)
cc -O1 -o "$work/xclose" "$here/xclose.c" -lX11
"$work/xclose" --intern

jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
jackPid=$!
jack_wait -w -t "$limit" > /dev/null || fail "waited $limit s for the JACK server to start"

# The session manager reads its commands from a pipe this shell keeps open (read-write, so
# that opening it does not wait for the other end).
mkfifo "$work/commands"
exec 3<> "$work/commands"
"$work/nsm_server" < "$work/commands" > "$work/nsm.log" 2>&1 3>&- &
serverPid=$!
has_url() { grep -q '^url ' "$work/nsm.log"; }
wait_until "the session manager's address" has_url
export NSM_URL="$(sed -n 's/^url //p' "$work/nsm.log" | head -n 1)"
send() { echo "$*" >&3; }

# Messages the application sent, counted from the start of the log, and waited for.
count() { grep -c -x -F "$1" "$work/nsm.log" || true; }
arrived() { [ "$(count "$1")" -ge "$2" ]; }
wait_message()   # wait_message LINE [NTH]: the NTH (default 1) copy of LINE has arrived
{
    wait_until "the message '$1' (number ${2:-1})" arrived "$1" "${2:-1}"
}

app_runs() { kill -0 "$appPid" 2>/dev/null || fail "the application quit by itself"; }
announced() { [ "$(grep -c "^/nsm/server/announce|Tavik|:optional-gui:dirty:|" "$work/nsm.log")" -ge "$1" ]; }
start_app()   # start_app LOG NTH: the application under the session, its NTH announce, its open
{
    "$app" > "$work/$1.log" 2>&1 3>&- &
    appPid=$!
    wait_until "announcement number $2" announced "$2"
    send "open $project $title $clientId"
}
visible_window()
{
    app_runs
    window="$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1)"
    [ -n "$window" ]
}
jack_client() { app_runs; jack_lsp 2>/dev/null | grep -q "^$clientId:"; }
project_files() { [ -f "$project/Tavik.settings" ] && [ -f "$project/state.tavik" ]; }
saved_program()
{
    python3 -c 'import sys
sys.path.insert(0, sys.argv[1])
import settings_tool
print(settings_tool.parse_block(open(sys.argv[2], "rb").read()).get("program"))' "$here" "$project/state.tavik"
}
# The editor fills the window below the title bar, inside an equal border; ">" steps the program.
click_next_program()
{
    eval "$(xdotool getwindowgeometry --shell "$window")"
    local border=$(( (WIDTH - 1120) / 2 ))
    xdotool mousemove --sync $((X + border + 1057)) $((Y + HEIGHT - 640 - border + 32))
    xdotool mousedown 1
    sleep 0.1
    xdotool mouseup 1
}
terminate()   # terminate: SIGTERM, then a prompt exit with status 0
{
    local start=$SECONDS status=0
    kill -TERM "$appPid"
    quit() { ! kill -0 "$appPid" 2>/dev/null; }
    wait_until "the application to quit after SIGTERM" quit
    wait "$appPid" || status=$?
    appPid=""
    [ "$status" -eq 0 ] || fail "the application exited with status $status after SIGTERM"
    [ $((SECONDS - start)) -le 10 ] || fail "the application took $((SECONDS - start)) s to quit after SIGTERM"
}

# ---------------------------------------------------------------------------------------
echo "== a new instance in a new session"
start_app first 1
wait_message "/reply|/nsm/client/open|Tavik opened $project"
ok "the open is answered"
wait_until "the JACK client $clientId" jack_client
ok "the JACK client is named $clientId: $(jack_lsp | grep "^$clientId:" | tr '\n' ' ')"
jack_lsp 2>/dev/null | grep -q '^Tavik:' && fail "a JACK client named Tavik exists beside $clientId"
[ -e "$project/Tavik.settings" ] || [ -e "$project/state.tavik" ] \
    && fail "the open wrote into the project folder: $(ls "$project")"
sleep 2
visible_window && fail "the window of a new session's instance is shown before the session asks"
[ "$(count "/nsm/client/gui_is_shown")" -eq 0 ] || fail "gui_is_shown was sent before the session asked"
ok "the window starts hidden"
[ "$(count "/nsm/client/is_dirty")" -eq 0 ] || fail "a freshly opened instance reported unsaved changes"

send show
wait_message "/nsm/client/gui_is_shown"
wait_until "the window titled $title to be mapped" visible_window
ok "show_optional_gui shows the window, titled with the display name, and is answered"

click_next_program
wait_message "/nsm/client/is_dirty"
ok "a program change reports unsaved changes"

send save
wait_message "/reply|/nsm/client/save|Tavik saved"
wait_message "/nsm/client/is_clean"
project_files || fail "after the save the project folder holds: $(ls "$project")"
[ "$(saved_program)" = "1" ] || fail "the saved program is $(saved_program), not 1"
ok "the save writes Tavik.settings and state.tavik (program 1) and reports clean"

# A change after the save, then SIGTERM: what the session saved stays as it was.
sums="$(md5sum "$project"/* )"
click_next_program
wait_message "/nsm/client/is_dirty" 2
terminate
[ "$(md5sum "$project"/*)" = "$sums" ] || fail "quitting wrote into the project folder"
[ "$(ls "$project" | wc -l)" -eq 2 ] || fail "the project folder holds more than its two files: $(ls "$project")"
ok "SIGTERM quits at once with status 0 and writes nothing"

# ---------------------------------------------------------------------------------------
echo "== the same instance reopened"
start_app second 2
wait_message "/reply|/nsm/client/open|Tavik opened $project" 2
wait_until "the JACK client $clientId" jack_client
wait_until "the window, shown when it was saved, to be mapped" visible_window
wait_message "/nsm/client/gui_is_shown" 2
ok "the window comes back shown, as it was saved"

# The close button hides the window and says so; the application runs on. The framework
# reads a close request only when the display's connection becomes readable: one it left
# unread is made again, as a user would click again.
hidden() { app_runs; ! visible_window; }
closed()
{
    hidden && return 0
    [ $((SECONDS - asked)) -ge 5 ] && { "$work/xclose" "$window" 2>/dev/null || true; asked=$SECONDS; }
    return 1
}
"$work/xclose" "$window" || fail "could not ask window $window to close"
asked=$SECONDS
wait_until "the close button to hide the window" closed
wait_message "/nsm/client/gui_is_hidden" 3
sleep 1
app_runs
ok "the close button hides the window, the session hears of it, the application runs on"

send show
wait_message "/nsm/client/gui_is_shown" 3
wait_until "the window to be shown again" visible_window
send hide
wait_message "/nsm/client/gui_is_hidden" 4
wait_until "the window to be hidden" hidden
ok "hide_optional_gui hides the window and is answered"

send save
wait_message "/reply|/nsm/client/save|Tavik saved" 2
[ "$(saved_program)" = "1" ] || fail "saved again after the restart, the program is $(saved_program), not 1"
ok "the reopened instance has the saved sound (program 1)"
terminate

# ---------------------------------------------------------------------------------------
echo "== a damaged project"
# Refused, rather than opened with the defaults that the next save would write over it.
damaged="$work/session/Tavik.nDAMG"
mkdir -p "$damaged"
printf 'not a state' > "$damaged/state.tavik"
"$app" > "$work/damaged.log" 2>&1 3>&- &
appPid=$!
wait_until "announcement number 3" announced 3
send "open $damaged $title Tavik.nDAMG"
refused() { grep -q "^/error|/nsm/client/open|-9|" "$work/nsm.log"; }
wait_until "the open of a damaged project to be refused with code -9" refused
[ "$(cat "$damaged/state.tavik")" = "not a state" ] || fail "the damaged state file was changed"
jack_lsp 2>/dev/null | grep -q "^Tavik.nDAMG:" && fail "a JACK client was named after a refused open"
ok "a damaged state file is refused as a bad project and left as it was"
terminate
echo "all checks passed"
