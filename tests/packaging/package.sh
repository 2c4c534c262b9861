#!/usr/bin/env bash
# The install rules and the Debian package, tried without touching this machine's own
# install: everything goes into scratch directories that are removed at the end.
#
#   tests/packaging/package.sh BUILD_DIR      (a configured and built release tree)
#
# Checks, in order:
#  - cmake --install into a scratch prefix puts every file where it belongs; installing
#    again over an older install (a stray file inside each bundle) replaces the bundles
#    whole; an unwritable prefix fails with the installer's own message;
#  - cpack writes tavik_<version>_<arch>.deb with its description, licence and the
#    dependencies found by dpkg-shlibdeps;
#  - the package unpacked into a scratch root holds the same tree; its desktop entry and
#    AppStream data validate, with the changelog's releases; lv2info loads the LV2 bundle
#    from its installed path, with the maker's e-mail address and website; each plug-in
#    binary exports its entry points and nothing else;
#  - lintian (pedantic) finds no error or warning, and no other tag than the few noted
#    below with their reasons; hardening-check passes on every binary;
#  - dpkg --root installs it into a scratch root, upgrades an older version cleanly and
#    purges it, leaving nothing behind.
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

for tool in cpack dpkg dpkg-deb desktop-file-validate appstreamcli lv2info lintian hardening-check nm; do
    command -v "$tool" > /dev/null || { echo "package.sh: $tool is missing" >&2; exit 1; }
done

version=$(sed -n 's/^project (Tavik VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
uri=$(sed -n 's/^set (TAVIK_LV2_URI "\(.*\)")$/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail()
{
    echo "package.sh: $*" >&2
    exit 1
}

# Every file the install puts below the prefix.
expected=(
    bin/tavik
    bin/tavik-render
    lib/lv2/Tavik.lv2/manifest.ttl
    lib/lv2/Tavik.lv2/tavik.ttl
    lib/lv2/Tavik.lv2/presets.ttl
    lib/lv2/Tavik.lv2/Tavik.so
    lib/vst3/Tavik.vst3/Contents/x86_64-linux/Tavik.so
    lib/clap/Tavik/Tavik.clap
    share/applications/org.tavik.Tavik.desktop
    share/metainfo/org.tavik.Tavik.metainfo.xml
    share/metainfo/org.tavik.Tavik.plugins.metainfo.xml
    share/icons/hicolor/48x48/apps/org.tavik.Tavik.png
    share/icons/hicolor/256x256/apps/org.tavik.Tavik.png
    share/man/man1/tavik-render.1.gz
    share/doc/tavik/copyright
    share/doc/tavik/changelog.gz
)
# The VST3 bundle names its folder after the machine.
[ "$arch" = amd64 ] || expected=("${expected[@]/x86_64-linux/*-linux}")

# Every program's and plug-in's binary below the prefix.
binaries()
{
    local prefix=$1
    printf '%s\n' "$prefix/bin/tavik" "$prefix/bin/tavik-render" "$prefix"/lib/lv2/Tavik.lv2/*.so \
        "$prefix"/lib/vst3/Tavik.vst3/Contents/*-linux/Tavik.so "$prefix/lib/clap/Tavik/Tavik.clap"
}

# What each plug-in binary exports: the entry points its format's hosts look up, nothing
# more (two builds of Tavik in one host process must not bind to each other's functions).
check_exports()
{
    local prefix=$1 object want got
    while IFS='|' read -r object want; do
        for object in $prefix/$object; do
            got=$(nm -D --defined-only "$object" | awk '{ print $NF }' | sort | tr '\n' ' ')
            [ "$got" = "$want " ] || fail "$object exports '$got', not '$want '"
        done
    done <<EXPORTS
lib/vst3/Tavik.vst3/Contents/*-linux/Tavik.so|GetPluginFactory ModuleEntry ModuleExit
lib/lv2/Tavik.lv2/Tavik.so|lv2_descriptor
lib/lv2/Tavik.lv2/TavikUI.so|lv2ui_descriptor
lib/clap/Tavik/Tavik.clap|clap_entry
EXPORTS
}

# Every manual page is installed compressed, and one exists for every program.
check_manuals()
{
    local prefix=$1 program
    for program in "$prefix"/bin/*; do
        [ -f "$prefix/share/man/man1/$(basename "$program").1.gz" ] \
            || { [ "$(basename "$program")" = tavik ] && [ ! -f "$root/packaging/tavik.1" ]; } \
            || fail "no manual page for $(basename "$program")"
    done
    ! compgen -G "$prefix/share/man/man1/*.1" > /dev/null || fail "an uncompressed manual page below $prefix"
    local manual
    for manual in "$prefix"/share/man/man1/*.1.gz; do
        gzip -t "$manual" || fail "$manual is not a gzip file"
    done
}

check_tree()
{
    local prefix=$1 path
    for path in "${expected[@]}"; do
        compgen -G "$prefix/$path" > /dev/null || fail "$path is missing below $prefix"
    done
    [ -x "$prefix/bin/tavik" ] && [ -x "$prefix/bin/tavik-render" ] || fail "the programs below $prefix are not executable"
    compgen -G "$prefix/lib/lv2/Tavik.lv2/*.so" > /dev/null || fail "no shared object in the installed LV2 bundle"
    local presets
    presets=$("$prefix/bin/tavik-render" --list-presets) || fail "the installed tavik-render does not run"
    grep -q "Arp City" <<< "$presets" || fail "the installed tavik-render lists no factory programs"
    # Answered before the framework starts, so it needs no display.
    local said
    said=$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/tavik" --version) || fail "the installed tavik --version failed"
    [ "$said" = "Tavik $version" ] || fail "the installed tavik --version says '$said', not 'Tavik $version'"
}

# The LV2 bundle is found by its URI where it was installed, and names its maker properly.
check_lv2()
{
    local lv2dir=$1 info
    info=$(LV2_PATH="$lv2dir" HOME="$work/home" lv2info "$uri") || fail "lv2info cannot load $uri from $lv2dir"
    grep -q "Bundle: *file://$lv2dir/Tavik.lv2/" <<< "$info" || fail "lv2info found the bundle elsewhere than $lv2dir"
    grep -q "Author Email: *mailto:info@tavik.org" <<< "$info" || {
        grep "Author" <<< "$info" >&2
        fail "the LV2 description does not give the maker's e-mail address"
    }
    grep -q "Author Homepage: *https://tavik.org" <<< "$info" || fail "the LV2 description does not give the website"
}

echo "package: cmake --install into a scratch prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
check_tree "$prefix"
check_lv2 "$prefix/lib/lv2"

echo "package: installing over an older install replaces the bundles whole"
touch "$prefix/lib/lv2/Tavik.lv2/old.ttl" "$prefix/lib/vst3/Tavik.vst3/Contents/old.txt"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
[ ! -e "$prefix/lib/lv2/Tavik.lv2/old.ttl" ] && [ ! -e "$prefix/lib/vst3/Tavik.vst3/Contents/old.txt" ] \
    || fail "a file of the older install was left inside a bundle"
check_tree "$prefix"

echo "package: an unwritable prefix fails with the installer's message"
# /proc takes no new directories, for root as for anyone.
if cmake --install "$build" --prefix /proc/tavik-install-test > "$work/refused.log" 2>&1; then
    fail "cmake --install into /proc succeeded"
fi
grep -q "cannot create directory" "$work/refused.log" || { cat "$work/refused.log" >&2; fail "no clear message for an unwritable prefix"; }

echo "package: cpack"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$build/package/tavik_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$build/package" >&2; fail "no $(basename "$deb")"; }

fields=$(dpkg-deb --field "$deb")
for field in Package Version Architecture Maintainer Depends Section Homepage Description; do
    grep -q "^$field: ." <<< "$fields" || fail "the package has no $field field"
done
depends=$(dpkg-deb --field "$deb" Depends)
# The libraries the programs link, as dpkg-shlibdeps finds them, and the window's X11
# library, which the framework loads at run time (libexpat1 reads the stored state).
for library in libc6 libstdc++6 libasound2 libfreetype6 libx11-6 libexpat1; do
    grep -q "\b$library\b" <<< "$depends" || fail "Depends lacks $library: $depends"
done
contents=$(dpkg-deb --contents "$deb")
grep -q " ./usr/share/doc/tavik/copyright$" <<< "$contents" || fail "the package carries no licence"
grep -q " ./usr/share/doc/tavik/changelog.gz$" <<< "$contents" || fail "the package carries no changelog"
echo "  $(basename "$deb"): Depends: $depends"

echo "package: unpacked into a scratch root"
unpacked="$work/unpacked"
dpkg-deb -x "$deb" "$unpacked"
check_tree "$unpacked/usr"
desktop-file-validate "$unpacked/usr/share/applications/org.tavik.Tavik.desktop" \
    || fail "the desktop entry does not validate"
# Pedantic, and clean but for one hint: the component ids have an upper-case letter. The
# application's id is its desktop entry's and icon's name and the plug-ins' bundle id;
# software centres key an application on it, so it stays as released.
appstreamcli validate --pedantic --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml > "$work/appstream.log" 2>&1 \
    || { cat "$work/appstream.log" >&2; fail "the AppStream data does not validate"; }
hints=$(grep -E '^ +[EWIP]: ' "$work/appstream.log" | grep -v 'cid-contains-uppercase-letter' || true)
[ -z "$hints" ] || { cat "$work/appstream.log" >&2; fail "AppStream hints: $hints"; }
# Its releases are the changelog's, newest first, with the changelog's dates.
changelog_releases=$(zcat "$unpacked/usr/share/doc/tavik/changelog.gz" \
    | awk '/^tavik \(/ { gsub(/[()]/, "", $2); version = $2 }
           /^ -- / { cmd = "date -u -d \"" substr($0, index($0, ">  ") + 3) "\" +%F"; cmd | getline day; close(cmd);
                     print version, day }')
[ -n "$changelog_releases" ] || fail "no release in the changelog"
grep -q "^$version " <<< "$changelog_releases" || fail "the changelog has no entry for $version"
for metainfo in "$unpacked"/usr/share/metainfo/*.metainfo.xml; do
    releases=$(grep -o '<release version="[^"]*" date="[^"]*"' "$metainfo" | sed 's/.*version="\([^"]*\)" date="\([^"]*\)"/\1 \2/')
    [ "$releases" = "$changelog_releases" ] \
        || fail "$(basename "$metainfo") lists releases '$releases', the changelog '$changelog_releases'"
done
check_lv2 "$unpacked/usr/lib/lv2"
check_exports "$unpacked/usr"
check_manuals "$unpacked/usr"
for object in "$unpacked/usr/bin/tavik" "$unpacked/usr/bin/tavik-render" "$unpacked"/usr/lib/lv2/Tavik.lv2/*.so \
    "$unpacked/usr/lib/clap/Tavik/Tavik.clap"; do
    kind=$(file -L "$object")
    [[ "$kind" == *", stripped"* ]] || fail "not stripped in the package: $kind"
done

echo "package: lintian and hardening-check"
# Tags lintian may give below warning level (tag and its words, without the file), each
# with the reason it stays:
allowed_tags=(
    # Four bytes of machine code in .text (in every binary: a common instruction sequence)
    # read as the word "WtH"; no text of ours says it.
    "spelling-error-in-binary WtH With"
)
# The standalone's manual page is written apart from the packaging; until packaging/tavik.1
# exists, its absence is the one warning taken (the page is installed by the same glob as
# the renderer's once it is there, and then the warning fails the stage like any other).
pending=""
[ -f "$root/packaging/tavik.1" ] || pending="no-manual-page [usr/bin/tavik]"
status=0
# Its own remarks (that it runs as root, in CI) go to standard error, apart from the tags.
lintian --pedantic --display-info --fail-on error,warning --no-cfg "$deb" > "$work/lintian.log" 2> "$work/lintian.err" \
    || status=$?
sed 's/^/  /' "$work/lintian.log"
while read -r level _ tag rest; do
    case "$level" in
        E:|W:)
            [ -n "$pending" ] && [ "$tag $rest" = "$pending" ] && continue
            fail "lintian: $level $tag $rest" ;;
        I:|P:|X:|O:)
            printf '%s\n' "${allowed_tags[@]}" | grep -qxF -- "$tag ${rest% \[*\]}" \
                || fail "lintian: $level $tag $rest (no reason noted)" ;;
        "") ;;
        *) fail "lintian: $level $tag $rest" ;;
    esac
done < "$work/lintian.log"
# Failing with nothing on record: lintian could not check the package at all.
[ "$status" = 0 ] || [ -s "$work/lintian.log" ] || { cat "$work/lintian.err" >&2; fail "lintian failed (status $status)"; }
mapfile -t objects < <(binaries "$unpacked/usr")
# Control-flow protection is the one check left out: it is not among Debian's hardening
# flags the release build takes (cmake/Hardening.cmake), and on x86-64 it needs the
# processor's shadow stacks to mean anything.
hardening-check --nocfprotection "${objects[@]}" > "$work/hardening.log" 2>&1 \
    || { cat "$work/hardening.log" >&2; fail "hardening-check fails"; }

# Nothing in it is a system library: no maintainer script (an ldconfig call) to run.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm' || true)
[ -z "$scripts" ] || fail "the package has maintainer scripts: $scripts"

echo "package: dpkg --root: install over an older version, then purge"
# A database of its own in the scratch root: the machine's own package list is never read
# or written. The dependencies are the machine's business, hence --force-depends.
chroot_root="$work/root"
mkdir -p "$chroot_root/var/lib/dpkg/info" "$chroot_root/var/lib/dpkg/updates" "$chroot_root/var/lib/dpkg/triggers"
touch "$chroot_root/var/lib/dpkg/status"
before=$(cd "$chroot_root" && find . | sort)
dpkg_root()
{
    # The path filters of the machine's own dpkg configuration (some images drop manuals and
    # documents) would hide files from the check; the scratch root takes everything.
    dpkg --root="$chroot_root" --log=/dev/null --force-depends --force-not-root \
        --path-include='/*' "$@" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; return 1; }
}

# An older version that had one more file in the LV2 bundle.
old="$work/old"
dpkg-deb -R "$deb" "$old"
sed -i "s/^Version: .*/Version: 0.9.0/" "$old/DEBIAN/control"
touch "$old/usr/lib/lv2/Tavik.lv2/old.ttl"
dpkg-deb --root-owner-group -b "$old" "$work/tavik_0.9.0_${arch}.deb" > /dev/null
dpkg_root -i "$work/tavik_0.9.0_${arch}.deb" || fail "dpkg could not install the older version"
[ -e "$chroot_root/usr/lib/lv2/Tavik.lv2/old.ttl" ] || fail "the older version did not install"
dpkg_root -i "$deb" || fail "dpkg could not install over the older version"
[ ! -e "$chroot_root/usr/lib/lv2/Tavik.lv2/old.ttl" ] || fail "the upgrade left the older version's file"
check_tree "$chroot_root/usr"
check_lv2 "$chroot_root/usr/lib/lv2"

dpkg_root --purge tavik || fail "dpkg could not purge the package"
after=$(cd "$chroot_root" && find . | sort)
left=$(comm -13 <(echo "$before") <(echo "$after") | grep -v '^\./var/lib/dpkg' || true)
[ -z "$left" ] || { echo "$left" >&2; fail "the purge left files behind"; }

echo "package: passed"
