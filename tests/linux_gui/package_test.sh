#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks what it holds.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/hidflash_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
fail=0
for wanted in ./usr/bin/hidflash \
              ./usr/lib/udev/rules.d/70-hidflash.rules \
              ./usr/share/applications/hidflash.desktop \
              ./usr/share/icons/hicolor/scalable/apps/hidflash.svg \
              ./usr/share/icons/hicolor/48x48/apps/hidflash.png; do
  if ! grep -qx -- "$wanted" <<<"$files"; then echo "missing: $wanted"; fail=1; fi
done
if grep -q -- 'hidflash-demo' <<<"$files"; then echo "the demo is not part of the product"; fail=1; fi

dpkg-deb -x "$deb" "$out/root"
rule='SUBSYSTEM=="hidraw", ATTRS{idVendor}=="ff4d", ATTRS{idProduct}=="f521", TAG+="uaccess"'
grep -qxF -- "$rule" "$out/root/usr/lib/udev/rules.d/70-hidflash.rules" || { echo "udev rule differs"; fail=1; }
grep -qx 'Exec=hidflash' "$out/root/usr/share/applications/hidflash.desktop" || { echo "desktop entry: no Exec"; fail=1; }
grep -qx 'Icon=hidflash' "$out/root/usr/share/applications/hidflash.desktop" || { echo "desktop entry: no Icon"; fail=1; }
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libqt6widgets6' <<<"$depends" || { echo "Depends lacks Qt: $depends"; fail=1; }

[ "$fail" -eq 0 ] && echo "ok: $(basename "$deb")"
exit "$fail"
