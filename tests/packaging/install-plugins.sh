#!/usr/bin/env bash
# scripts/install-plugins beside system-wide copies of the plug-ins: a bundle installed in a
# system folder hosts search is not installed again for the user (the script names the copy
# and what to do, and exits 1), the others are; --force installs all. Run against a built
# tree of stand-in bundles, a scratch home and a scratch system root.
#
#   tests/packaging/install-plugins.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script="$here/../../scripts/install-plugins"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail()
{
    echo "install-plugins.sh: $*" >&2
    exit 1
}

# Stand-in bundles where a build puts them, each with a file that says where it came from.
build="$work/build"
artefacts="$build/Tavik_artefacts/Release"
mkdir -p "$artefacts/VST3/Tavik.vst3/Contents/x86_64-linux" "$artefacts/LV2/Tavik.lv2" "$artefacts/CLAP"
echo built > "$artefacts/VST3/Tavik.vst3/Contents/x86_64-linux/Tavik.so"
echo built > "$artefacts/LV2/Tavik.lv2/Tavik.so"
echo built > "$artefacts/CLAP/Tavik.clap"

# What the user's folders hold after a run: the installed file of each plug-in, or "-".
installed()
{
    local home=$1 file
    for file in .vst3/Tavik.vst3/Contents/x86_64-linux/Tavik.so .lv2/Tavik.lv2/Tavik.so .clap/Tavik.clap; do
        if [ -f "$home/$file" ]; then printf '%s ' "$(cat "$home/$file")"; else printf -- '- '; fi
    done
}

# name | system copies (below the scratch root) | options | exit status | vst3 lv2 clap afterwards | message
cases=(
    "none|||0|built built built|"
    "package's LV2|/usr/lib/lv2/Tavik.lv2/manifest.ttl||1|built - built|/usr/lib/lv2/Tavik.lv2"
    "local VST3|/usr/local/lib/vst3/Tavik.vst3/Contents/x86_64-linux/Tavik.so||1|- built built|/usr/local/lib/vst3/Tavik.vst3"
    "package's CLAP folder|/usr/lib/clap/Tavik/Tavik.clap||1|built built -|/usr/lib/clap/Tavik"
    "CLAP straight in local lib|/usr/local/lib/clap/Tavik.clap||1|built built -|/usr/local/lib/clap/Tavik.clap"
    "all three|/usr/lib/lv2/Tavik.lv2/manifest.ttl /usr/lib/vst3/Tavik.vst3/x /usr/lib/clap/Tavik/Tavik.clap||1|- - -|--force"
    "all three, forced|/usr/lib/lv2/Tavik.lv2/manifest.ttl /usr/lib/vst3/Tavik.vst3/x /usr/lib/clap/Tavik/Tavik.clap|--force|0|built built built|hosts will find it twice"
    "elsewhere in the system|/usr/lib/lv2/Other.lv2/manifest.ttl /usr/share/Tavik.clap||0|built built built|"
)

for entry in "${cases[@]}"; do
    IFS='|' read -r name copies options want_status want_installed want_message <<< "$entry"
    root="$work/root-${name// /_}"
    home="$work/home-${name// /_}"
    mkdir -p "$root" "$home"
    for copy in $copies; do
        mkdir -p "$(dirname "$root$copy")"
        echo system > "$root$copy"
    done
    status=0
    # shellcheck disable=SC2086
    HOME="$home" TAVIK_SYSTEM_ROOT="$root" "$script" --no-build $options "$build" > "$work/out" 2>&1 || status=$?
    got=$(installed "$home")
    [ "$status" = "$want_status" ] || { cat "$work/out" >&2; fail "$name: exit status $status, not $want_status"; }
    [ "$got" = "$want_installed " ] || { cat "$work/out" >&2; fail "$name: installed '$got', not '$want_installed '"; }
    if [ -n "$want_message" ]; then
        grep -qF -- "$want_message" "$work/out" || { cat "$work/out" >&2; fail "$name: the output does not say '$want_message'"; }
    else
        ! grep -q "system-wide\|twice" "$work/out" || { cat "$work/out" >&2; fail "$name: a warning with no system-wide copy"; }
    fi
    # The system's own copies are never touched.
    for copy in $copies; do
        [ "$(cat "$root$copy")" = system ] || fail "$name: the system-wide $copy was changed"
    done
done

# An earlier copy in the user's folder is named when the system-wide copy keeps it from
# being replaced: two copies are what the user has until it goes.
home="$work/home-earlier"
root="$work/root-earlier"
mkdir -p "$home/.lv2/Tavik.lv2" "$root/usr/lib/lv2/Tavik.lv2"
echo old > "$home/.lv2/Tavik.lv2/Tavik.so"
status=0
HOME="$home" TAVIK_SYSTEM_ROOT="$root" "$script" --no-build "$build" > "$work/out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "earlier user copy: exit status $status, not 1"
grep -qF "$home/.lv2/Tavik.lv2: remove it too" "$work/out" || { cat "$work/out" >&2; fail "the earlier user copy is not named"; }

echo "install-plugins.sh: passed"
