#!/usr/bin/env bash
# The standalone application's command line, run as a user would from a terminal:
#
#   tests/plugin/standalone-command-line.sh APP VERSION no-display
#       with no display at all (DISPLAY and WAYLAND_DISPLAY unset, or DISPLAY naming a
#       server that is not there): --help and --version print and exit 0, an unknown option
#       or one without its value is refused with status 2, and starting it says in one line that there is no display
#       and exits 1; no case crashes, opens an audio device or writes the settings file.
#   tests/plugin/standalone-command-line.sh APP VERSION display
#       on the display in DISPLAY: --help prints and exits at once instead of opening the
#       window (exit 77, a skip, when there is no display).
set -uo pipefail

app="${1:?usage: $0 APP VERSION no-display|display}"
version="${2:?usage: $0 APP VERSION no-display|display}"
mode="${3:?usage: $0 APP VERSION no-display|display}"

work="$(mktemp -d /tmp/tavik-cmdline.XXXXXX)"
trap 'rm -rf "$work"' EXIT

failures=0
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Runs the application with a fresh home folder; leaves the exit status in $status and its
# output in $work/out and $work/err. The first argument is "no-display", "unreachable" or
# "display".
run_app()
{
    local display="$1"
    shift
    rm -rf "${work:?}/home"
    mkdir -p "$work/home"
    # env takes its -u options before any assignment.
    local env_args=(-u WAYLAND_DISPLAY)
    case "$display" in
        no-display) env_args+=(-u DISPLAY) ;;
        unreachable) env_args+=(DISPLAY=":4242") ;;
        display) ;;
    esac
    env_args+=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config")
    env "${env_args[@]}" timeout 20 "$app" "$@" > "$work/out" 2> "$work/err" < /dev/null
    status=$?
}

lines()
{
    wc -l < "$1" | tr -d ' '
}

# One case: display, arguments (one word, may be empty), expected status, the stream that
# carries the answer, and a pattern its first line must match (grep -E). The other stream
# must stay empty, and the answer must be the expected number of lines ("any" for more
# than one).
check()
{
    local display="$1" args="$2" want_status="$3" stream="$4" pattern="$5" want_lines="$6"
    local name="'tavik${args:+ $args}' ($display)"
    # shellcheck disable=SC2086 # an empty $args is no argument at all
    run_app "$display" $args

    if [ "$status" -ne "$want_status" ]; then
        fail "$name exited with $status, not $want_status$( [ "$status" -gt 128 ] && echo " (signal $((status - 128)))")"
        sed 's/^/    /' "$work/err" | head -n 5 >&2
        return
    fi
    local answer="$work/$stream" other="$work/err"
    [ "$stream" = "err" ] && other="$work/out"
    if ! head -n 1 "$answer" | grep -Eq -- "$pattern"; then
        fail "$name: the first line on std$stream, '$(head -n 1 "$answer")', does not match '$pattern'"
    fi
    if [ "$want_lines" != "any" ] && [ "$(lines "$answer")" -ne "$want_lines" ]; then
        fail "$name wrote $(lines "$answer") lines on std$stream, not $want_lines"
    fi
    if [ "$want_lines" = "any" ] && [ "$(lines "$answer")" -lt 2 ]; then
        fail "$name wrote only $(lines "$answer") line on std$stream"
    fi
    if [ -s "$other" ]; then
        fail "$name also wrote on the other stream: '$(head -n 1 "$other")'"
    fi
    if [ -e "$work/home/.config/Tavik.settings" ]; then
        fail "$name wrote the settings file"
    fi
}

version_line="^Tavik ${version//./\\.}\$"

case "$mode" in
    no-display)
        #      display      arguments      status stream pattern                              lines
        check no-display  "--help"       0 out "^usage: tavik "                            any
        check no-display  "-h"           0 out "^usage: tavik "                            any
        check no-display  "--version"    0 out "$version_line"                             1
        check no-display  ""             1 err "^tavik: no display: "                      1
        check unreachable ""             1 err "^tavik: no display: .*:4242"               1
        check unreachable "--version"    0 out "$version_line"                             1
        check no-display  "--no-such"    2 err "^tavik: unknown option '--no-such'"        1
        check no-display  "some-file"    2 err "^tavik: unexpected argument 'some-file'"   1
        check unreachable "--help --x"   2 err "^tavik: unknown option '--x'"              1
        check no-display  "--settings"   2 err "^tavik: option '--settings' needs a value" 1
        check no-display  "--state --no-audio" 2 err "^tavik: option '--state' needs a value" 1
        check no-display  "--jack-name=" 2 err "^tavik: option '--jack-name' needs a value" 1
        check no-display  "--no-audio=1" 2 err "^tavik: option '--no-audio' takes no value" 1
        check unreachable "--jack-name Bass --no-audio --version" 0 out "$version_line"   1
        check no-display  "--no-audio --help" 0 out "^usage: tavik "                     any
        # Files named on the command line are not made before the application runs.
        check no-display  "--settings $work/other.settings --state=$work/other.state" 1 err "^tavik: no display: " 1
        for made in other.settings other.state; do
            [ -e "$work/$made" ] && fail "refusing to start without a display made $made"
        done
        ;;
    display)
        if [ -z "${DISPLAY:-}" ]; then
            echo "skipped: no display (run under xvfb-run)"
            exit 77
        fi
        check display "--help"    0 out "^usage: tavik " any
        check display "--version" 0 out "$version_line"  1
        ;;
    *)
        echo "unknown mode '$mode'" >&2
        exit 2
        ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed ($mode)"
