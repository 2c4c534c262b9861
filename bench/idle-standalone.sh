#!/usr/bin/env bash
# How busy an idle standalone synthesizer is: no notes, a JACK dummy server as the audio
# device, a virtual display (Xvfb) with no window manager. Each program is started with its
# window open, left to settle, measured for SECONDS; then its window is minimised (as a
# window manager minimises it) and it is measured again.
#
#   bench/idle-standalone.sh [--seconds N] [PROGRAM...]
#
# PROGRAM is "tavik" (the built standalone: $TAVIK_STANDALONE, or the release build's),
# "amsynth" or "synthv1_jack", or any command; the default is all three. A program that is
# not installed is skipped with a line saying how to install it; this script installs
# nothing. Needs Xvfb, jackd (jackd2), xdotool, cc with the X11 headers, python3.
#
# Printed per program and window state: the share of one core the whole process took
# (utime + stime from /proc/PID/stat) and how often its threads woke (voluntary plus
# involuntary context switches from /proc/PID/task/*/status), per second, in all and per
# thread name (the main thread marked "(main)"; the audio thread a JACK client library starts
# carries the program's name).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
seconds=30
settle=5
programs=()

while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) programs+=("$1"); shift ;;
    esac
done
[ ${#programs[@]} -gt 0 ] || programs=(tavik amsynth synthv1_jack)

for tool in Xvfb jackd jack_wait xdotool cc python3; do
    command -v "$tool" > /dev/null || { echo "idle-standalone: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup()
{
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cc -O1 -o "$work/xiconify" "$here/xiconify.c" -lX11

# A display and a JACK server of our own, so nothing else running is measured or disturbed.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "idle-standalone: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

export JACK_DEFAULT_SERVER="tavik-bench-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 > "$work/jackd.log" 2>&1 &
pids+=($!)
jack_wait -w -t 30 > /dev/null 2>&1 || { echo "idle-standalone: the JACK dummy server did not start" >&2; exit 1; }

# Fresh settings for every program: a home of the bench's own.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

# The command that starts a program, or nothing when it is not there.
command_for()
{
    case "$1" in
        tavik)
            local built="${TAVIK_STANDALONE:-$root/build/Tavik_artefacts/Release/Standalone/Tavik}"
            if [ -x "$built" ]; then echo "$built"; fi ;;
        *)
            command -v "$1" || true ;;
    esac
}

how_to_install()
{
    case "$1" in
        tavik) echo "build it: cmake --build build --target Tavik_Standalone (or set TAVIK_STANDALONE)" ;;
        amsynth) echo "install it: sudo apt-get install amsynth" ;;
        synthv1_jack) echo "install it: sudo apt-get install synthv1" ;;
        *) echo "not found" ;;
    esac
}

# The process's CPU time and its threads' context switches, now, as one line of JSON.
sample()
{
    python3 - "$1" << 'PY'
import json, os, sys
pid = sys.argv[1]
with open(f"/proc/{pid}/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
ticks = int(fields[11]) + int(fields[12])  # utime and stime: fields 14 and 15
threads = {}
for tid in os.listdir(f"/proc/{pid}/task"):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            name = f.read().strip()
        # Threads a library starts without naming them carry the program's name; the main
        # thread (the message thread of a GUI program) is told apart.
        if tid == pid:
            name += " (main)"
        switches = 0
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
        threads[tid] = [name, switches]
    except OSError:
        pass  # a thread that ended meanwhile
print(json.dumps({"ticks": ticks, "threads": threads}))
PY
}

# One row of the table from two samples $seconds apart.
row()
{
    python3 - "$1" "$2" "$3" "$4" "$seconds" "$(getconf CLK_TCK)" << 'PY'
import json, sys
program, state, a, b, seconds, hz = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
cpu = 100.0 * (b["ticks"] - a["ticks"]) / hz / seconds
by_name = {}
for tid, (name, switches) in b["threads"].items():
    before = a["threads"].get(tid, [name, 0])[1]
    by_name[name] = by_name.get(name, 0) + (switches - before) / seconds
total = sum(by_name.values())
busy = ", ".join(f"{n} {r:.1f}" for n, r in sorted(by_name.items(), key=lambda kv: -kv[1]) if r >= 0.05)
print(f"| {program} | {state} | {cpu:.2f} | {total:.1f} | {busy} |")
PY
}

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(uname -m), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load $(cut -d' ' -f1-3 /proc/loadavg); ${seconds} s each, after ${settle} s to settle."
echo
echo "| program | window | CPU % of a core | wake-ups/s, all threads | wake-ups/s per thread |"
echo "|---|---|---:|---:|---|"

for program in "${programs[@]}"; do
    cmd="$(command_for "$program")"
    if [ -z "$cmd" ]; then
        echo "| $program | skipped: $(how_to_install "$program") | | | |"
        continue
    fi

    # Tavik's standalone starts on the JACK server (the framework's default device type is
    # ALSA, which a machine without a sound card does not have).
    if [ "$program" = tavik ]; then
        python3 "$root/tests/e2e/settings_tool.py" write "$XDG_CONFIG_HOME/Tavik.settings" volume=-6
    fi

    "$cmd" > "$work/$program.log" 2>&1 &
    pid=$!
    pids+=("$pid")

    # Its first visible window.
    window=""
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || break
        window="$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)"
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "| $program | no window appeared (see its output below) | | | |"
        sed 's/^/    /' "$work/$program.log" | tail -n 5 >&2
        kill "$pid" 2>/dev/null || true
        continue
    fi

    sleep "$settle"
    first="$(sample "$pid")"
    sleep "$seconds"
    row "$program" open "$first" "$(sample "$pid")"

    "$work/xiconify" "$window" iconic
    sleep "$settle"
    first="$(sample "$pid")"
    sleep "$seconds"
    row "$program" minimised "$first" "$(sample "$pid")"

    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
