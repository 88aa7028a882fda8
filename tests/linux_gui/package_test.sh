#!/usr/bin/env bash
# Builds the Debian package from the release preset and checks it as a
# Debian packager would: its files, that Depends covers every library the
# tool links (so the tool reaches the instrument on a clean machine), lintian,
# hardening-check and the AppStream metadata.
# Usage: package_test.sh SOURCE_DIR
set -euo pipefail
# Under pipefail a reader that stops early (grep -q, head, awk's exit) can end
# the writer with SIGPIPE and fail a pipeline whose answer was right: every
# pipe here reads its input to the end.
src=$1
build=$src/build/release
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail=0
problem() { echo "FAIL: $*"; fail=1; }

(cd "$src" && cmake --preset release >/dev/null && cmake --build --preset release --target hidflash >/dev/null)
grep -q '^CMAKE_BUILD_TYPE:STRING=RelWithDebInfo$' "$build/CMakeCache.txt" || problem "not a release build"
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/hidflash_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for wanted in ./usr/bin/hidflash \
              ./usr/lib/udev/rules.d/70-hidflash.rules \
              ./usr/share/applications/hidflash.desktop \
              ./usr/share/metainfo/org.hidflash.hidflash.metainfo.xml \
              ./usr/share/icons/hicolor/scalable/apps/hidflash.svg \
              ./usr/share/icons/hicolor/48x48/apps/hidflash.png \
              ./usr/share/man/man1/hidflash.1.gz \
              ./usr/share/doc/hidflash/copyright \
              ./usr/share/doc/hidflash/changelog.gz; do
  grep -qx -- "$wanted" <<<"$files" || problem "missing: $wanted"
done
if grep -q -- 'hidflash-demo' <<<"$files"; then problem "the demo is not part of the product"; fi

dpkg-deb -x "$deb" "$out/root"
rule='SUBSYSTEM=="hidraw", ATTRS{idVendor}=="ff4d", ATTRS{idProduct}=="f521", TAG+="uaccess"'
grep -qxF -- "$rule" "$out/root/usr/lib/udev/rules.d/70-hidflash.rules" || problem "udev rule differs"
grep -qx 'Exec=hidflash' "$out/root/usr/share/applications/hidflash.desktop" || problem "desktop entry: no Exec"
grep -qx 'Icon=hidflash' "$out/root/usr/share/applications/hidflash.desktop" || problem "desktop entry: no Icon"
desktop=$out/root/usr/share/applications/hidflash.desktop
grep -qx 'Name=ЮФ-16 Firmware Updater' "$desktop" || problem "desktop entry: Name does not say what the tool is"
grep -qx 'Name\[ru\]=Прошивка ЮФ-16' "$desktop" || problem "desktop entry: no Russian Name"
grep -qx 'GenericName\[ru\]=Обновление прошивки' "$desktop" || problem "desktop entry: no Russian GenericName"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libqt6widgets6' <<<"$depends" || problem "Depends lacks Qt: $depends"
# Nothing made up: no web site, no address that looks like one.
[ -z "$(dpkg-deb -f "$deb" Homepage)" ] || problem "a Homepage field: the tool has no web site"
if grep -rIl 'hidflash\.org' "$out/root" >/dev/null || zgrep -l 'hidflash\.org' "$out/root/usr/share/doc/hidflash/changelog.gz" >/dev/null; then
  problem "the package names a made-up domain"
fi
# The metadata's release date is the changelog's.
changed=$(zcat "$out/root/usr/share/doc/hidflash/changelog.gz" | sed -n 's/^ -- .*>  //p' | sed -n 1p)
released=$(sed -n 's/.*<release version="[^"]*" date="\([^"]*\)".*/\1/p' \
  "$out/root/usr/share/metainfo/org.hidflash.hidflash.metainfo.xml" | sed -n 1p)
[ -n "$changed" ] && [ "$released" = "$(date -u -d "$changed" +%F)" ] \
  || problem "metainfo release date '$released' is not the changelog's '$changed'"
# The package scripts: post-install looks again at the instrument's nodes
# alone; post-removal makes udev forget the rule.
dpkg-deb -e "$deb" "$out/control"
if grep -E 'udevadm trigger' "$out/control/postinst" | grep -v '"\$node"' >/dev/null; then
  problem "postinst triggers more than the instrument's nodes"
fi
grep -q 'udevadm control --reload-rules' "$out/control/postrm" 2>/dev/null || problem "no postrm that reloads udev's rules"

# Every library the tool links must come from a package the .deb depends on.
# The HID libraries in particular: a library loaded by name at run time is
# invisible to this check and to dpkg-shlibdeps alike, so the tool must load
# none.
bin=$out/root/usr/bin/hidflash
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -qx 'libudev.so.1' <<<"$needed" || problem "the tool does not link libudev (NEEDED: $(echo $needed))"
if nm -D --undefined-only "$bin" | grep -wE 'dlopen(@.*)?' >/dev/null; then
  problem "the tool loads libraries by name (dlopen), which Depends cannot cover"
fi
for lib in $needed; do
  path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && /x86-64/ && !found {print $NF; found = 1}')
  [ -n "$path" ] || { problem "$lib: not found on this machine"; continue; }
  owner=""
  for candidate in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p') && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || { problem "$lib ($path): no package owns it"; continue; }
  # Package names hold regex characters (libstdc++6): compare them whole.
  sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | tr -d ' ' | grep -xF -- "$owner" >/dev/null \
    || problem "Depends lacks $owner (for $lib): $depends"
done
# The window-system plugin the tool loads (xcb) is not linked, so dpkg-shlibdeps
# cannot see it: its package must be among Depends all the same.
xcb=$(dpkg -S /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so | sed -n '1s/:.*//p')
sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | tr -d ' ' | grep -xF -- "$xcb" >/dev/null \
  || problem "Depends lacks $xcb (the xcb plugin): $depends"
if grep -q 'qt6-qpa-plugins' <<<"$depends"; then problem "Depends names qt6-qpa-plugins, which holds nothing the tool loads"; fi

appstreamcli validate --no-net "$out/root/usr/share/metainfo/org.hidflash.hidflash.metainfo.xml" \
  || problem "AppStream metadata does not validate"
# Control-flow protection cannot be had on Debian 12: its C library's start
# files (crt1.o, crti.o) carry no IBT/SHSTK marking, so the linker marks no
# executable, and Debian's default hardening flags leave it out as well.
hardening-check --nocfprotection "$bin" || problem "hardening-check"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || problem "lintian reports errors or warnings"

[ "$fail" -eq 0 ] && echo "ok: $(basename "$deb")"
exit "$fail"
