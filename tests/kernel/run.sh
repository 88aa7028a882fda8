#!/usr/bin/env bash
# The kernel rig: boots Debian's current kernel under QEMU (TCG) on this
# machine's root filesystem and runs the real hidflash there against the
# simulated instrument behind /dev/uhid, with systemd-udevd running.
#
#   bash tests/kernel/run.sh [--bench] [--bench-rounds N] [--faults]
#                            [--only uhid|usb|wine|deb|faults] [--no-build]
#                            [--record-update] [BUILD_DIR]
#                                                       (default build/dev)
#
# Downloads (apt-get download) the kernel package behind linux-image-amd64
# and udev, keeps them and what is extracted from them in build/kernel-rig/,
# builds a busybox initramfs, boots once, and prints the checks and
# "N passed, N failed". --bench also times, in the same boot, full updates
# by the tool against a plain ioctl loop over the uhid and the USB
# instrument, N interleaved rounds of each (--bench-rounds, default 5), and
# the tool's idle with the uhid instrument and with none (bench/README.md);
# --only runs the uhid or the USB scenarios alone, only the Windows build
# over Wine, only the Debian package (built from the release preset,
# installed in the guest), or only the wire faults (--only faults);
# --no-build runs the programs as they are in BUILD_DIR. Every run puts the
# instrument through wire faults (a STALL, a hung request, a disconnect
# mid-transfer, a short reply) at the poll, the update start and
# mid-programming, for the Linux tool over uhid and USB and for hidflash.exe
# over Wine; a subset by default, every fault for every tool with --faults.
# Every run of the tool (but the bench's) is recorded (HIDFLASH_RECORD) and
# each recording replayed against the tool (hidflash-scenario --replay);
# --record-update adds a clean full update over uhid, recorded for
# tests/recordings/. Exit status 0 only when every check passed.
#
# On a busy host the emulated machine runs several times slower (Wine's
# window and its HID stack most of all), so every time limit of the rig, in
# the guest and of the boot, is multiplied by a slowness factor: the host's
# load average per core at the start, rounded up, between 1 and 4, or
# KERNEL_RIG_SLOW=N. The limits only bound a hang; what a check waits for
# does not change. An instrument that unplugs itself mid-update is plugged
# back in only once the window has shown it gone.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

bench=0
bench_rounds=5
faults=some
build_first=1
record_update=0
only=
build=build/dev
while [ $# -gt 0 ]; do
  case "$1" in
    --bench) bench=1 ;;
    --bench-rounds) bench_rounds=${2:-}; shift ;;
    --faults) faults=all ;;
    --only) only=${2:-}; shift ;;
    --no-build) build_first=0 ;;
    --record-update) record_update=1 ;;
    -*) echo "usage: bash tests/kernel/run.sh [--bench] [--bench-rounds N] [--faults] [--only uhid|usb|wine|deb|faults] [--no-build] [--record-update] [BUILD_DIR]" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
build=$(cd "$build" && pwd)
case "$bench_rounds" in
  "" | *[!0-9]* | 0) echo "--bench-rounds: a number of rounds, 1 or more" >&2; exit 2 ;;
esac

say() { echo "kernel rig: $*"; }
die() { say "$*" >&2; exit 1; }

for tool in qemu-system-x86_64 cpio dpkg-deb apt-get apt-cache timeout; do
  command -v "$tool" >/dev/null || die "$tool not found (bash scripts/install-deps.sh installs it)"
done
busybox=/bin/busybox
# grep without -q reads to the end: under pipefail an early exit would end
# the writer with SIGPIPE and fail the pipeline for a busybox that is fine.
"$busybox" --list 2>/dev/null | grep -x switch_root >/dev/null ||
  die "/bin/busybox is missing or not busybox-static (bash scripts/install-deps.sh installs it)"

t0=$(date +%s.%N)
if [ "$build_first" = 1 ]; then
  cmake --build "$build" --target hidflash hidflash-uhid-instrument hidflash-usb-instrument \
    hidflash-kernel-operator hidflash-feature-loop hidflash-bench-process >/dev/null || die "cannot build the rig's programs in $build"
fi

rig=$root/build/kernel-rig
mkdir -p "$rig/debs"

# The kernel package behind linux-image-amd64 changes with every kernel
# update: resolve it each time, never pin it.
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
  awk '/Depends: linux-image-[0-9]/ && !found { print $2; found = 1 }')
[ -n "$kpkg" ] || die "cannot resolve the kernel package behind linux-image-amd64 (apt-get update?)"
kver=${kpkg#linux-image-}
fetch() {  # fetch PACKAGE: its .deb in $rig/debs, downloaded once
  local deb
  deb=$(ls "$rig/debs/$1"_*.deb 2>/dev/null | sed -n 1p || true)
  if [ -z "$deb" ]; then
    (cd "$rig/debs" && apt-get download -q "$1" >/dev/null) || die "cannot download $1"
    deb=$(ls "$rig/debs/$1"_*.deb | sed -n 1p)
  fi
  echo "$deb"
}
kdeb=$(fetch "$kpkg")
udeb=$(fetch udev)

# The kernel and the modules the rig loads, flat in one folder, uncompressed.
kdir=$rig/kernel-$kver
modules_initramfs="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
  netfs fscache 9pnet 9pnet_virtio 9p overlay hid hid-generic uhid"
modules_usb="configfs usb-common usbcore udc-core dummy_hcd libcomposite usb_f_fs usbhid"
if [ ! -e "$kdir/.done" ]; then
  say "extracting $kpkg"
  rm -rf "$kdir" && mkdir -p "$kdir/tree" "$kdir/modules"
  dpkg-deb --fsys-tarfile "$kdeb" | tar -x -C "$kdir/tree" --wildcards './boot/vmlinuz-*' \
    '*/kernel/drivers/hid/*' '*/kernel/drivers/usb/*' '*/kernel/drivers/virtio/*' \
    '*/kernel/net/9p/*' '*/kernel/fs/9p/*' '*/kernel/fs/netfs/*' '*/kernel/fs/fscache/*' \
    '*/kernel/fs/overlayfs/*' '*/kernel/fs/configfs/*' 2>/dev/null || true
  cp "$kdir"/tree/boot/vmlinuz-* "$kdir/vmlinuz" || die "no kernel image in $kdeb"
  for m in $modules_initramfs $modules_usb; do
    f=$(find "$kdir/tree" -name "$m.ko*" -print -quit)
    case "$f" in
      "") continue ;;  # built in
      *.ko) cp "$f" "$kdir/modules/$m.ko" ;;
      *.ko.xz) xz -dc "$f" >"$kdir/modules/$m.ko" ;;
      *.ko.zst) zstd -qdc "$f" >"$kdir/modules/$m.ko" ;;
    esac
  done
  rm -rf "$kdir/tree"
  touch "$kdir/.done"
fi

# udev as a read-only layer over the host's root, merged-/usr like the host.
udir=$rig/udev-layer
if [ "$(cat "$udir/.deb" 2>/dev/null)" != "$udeb" ]; then
  say "extracting $(basename "$udeb")"
  rm -rf "$udir" "$rig/udev-deb" && mkdir -p "$udir/usr" "$rig/udev-deb"
  dpkg-deb -x "$udeb" "$rig/udev-deb"
  for d in bin sbin lib; do
    [ -d "$rig/udev-deb/$d" ] && mkdir -p "$udir/usr/$d" && cp -a "$rig/udev-deb/$d/." "$udir/usr/$d/"
  done
  cp -a "$rig/udev-deb/usr/." "$udir/usr/"
  [ -d "$rig/udev-deb/etc" ] && cp -a "$rig/udev-deb/etc" "$udir/"
  rm -rf "$rig/udev-deb"
  echo "$udeb" >"$udir/.deb"
fi

# The initramfs: busybox, the modules for the root, init.
ir=$rig/initramfs
rm -rf "$ir" && mkdir -p "$ir/bin" "$ir/lib/modules" "$ir/proc" "$ir/sys" "$ir/dev"
cp "$busybox" "$ir/bin/busybox"
for a in $("$busybox" --list); do [ "$a" = busybox ] || ln -s busybox "$ir/bin/$a"; done
: >"$ir/modules"
for m in $modules_initramfs; do
  if [ -e "$kdir/modules/$m.ko" ]; then
    cp "$kdir/modules/$m.ko" "$ir/lib/modules/" && echo "$m" >>"$ir/modules"
  fi
done
install -m 755 tests/kernel/init.sh "$ir/init"
(cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$rig/initramfs.cpio.gz"

# --- Windows side (begin) ---
# The Windows side: the Windows build of hidflash (32-bit x86, as shipped), an
# operator that drives it from outside, a probe of Wine's HID stack, all
# built with i686 mingw-w64, and a Wine prefix for the guest to run them in
# (made here once: creating one in the guest takes long). The prefix is a
# 64-bit one, in which the 32-bit programs run through Wine's WoW64 as they
# do on a 64-bit Windows. (In a 32-bit prefix, Wine's desktop process did not
# start in the guest under the null display driver, though it does on the
# host; scripts/test-windows.sh runs the 32-bit prefix.)
wine_probe=
win_tool=
win_operator=
# (Not for --only uhid or deb, which run nothing of it.)
case "$only" in "" | usb | wine | faults) windows_side=1 ;; *) windows_side=0 ;; esac
if [ "$windows_side" = 1 ] && command -v i686-w64-mingw32-g++ >/dev/null &&
  [ -x /usr/lib/wine/wine ] && [ -x /usr/lib/wine/wine64 ]; then
  i686-w64-mingw32-gcc -O2 -Wall -o "$rig/wine-hid-probe.exe" tests/kernel/wine_hid_probe.c \
    -lsetupapi -lhid && wine_probe=$rig/wine-hid-probe.exe
  i686-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Werror -municode -DUNICODE -D_UNICODE \
    -I src -I . -static -o "$rig/win-operator.exe" tests/kernel/win_operator.cpp &&
    win_operator=$rig/win-operator.exe
  if [ "$build_first" = 1 ]; then
    { cmake --preset mingw && cmake --build --preset mingw --target hidflash; } >/dev/null ||
      die "cannot build the Windows hidflash.exe in build/mingw"
  fi
  win_tool=$root/build/mingw/src/platform/windows/hidflash.exe
  [ -e "$win_tool" ] || win_tool=
  if [ ! -e "$rig/wine/system.reg" ]; then
    say "creating the Wine prefix"
    WINEPREFIX=$rig/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      timeout 600 wineboot -i >"$rig/wineboot.log" 2>&1 || true
    WINEPREFIX=$rig/wine timeout 60 wineserver -w || true
  fi
  # Wine's HID bus driver starts its udev bus (hidraw) only when its SDL bus
  # is off: with SDL on it tries SDL alone, and without libSDL2 that finds
  # nothing.
  if [ ! -e "$rig/wine/.sdl-off" ]; then
    WINEPREFIX=$rig/wine WINEDEBUG=-all timeout 120 wine reg add \
      'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f \
      >/dev/null 2>&1 && touch "$rig/wine/.sdl-off"
    WINEPREFIX=$rig/wine timeout 60 wineserver -w || true
  fi
  # The guest has no X server: Wine's null display driver gives the programs
  # real windows and messages, with nothing drawn.
  if [ ! -e "$rig/wine/.null-display" ]; then
    WINEPREFIX=$rig/wine WINEDEBUG=-all timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' \
      /v Graphics /d null /f >/dev/null 2>&1 && touch "$rig/wine/.null-display"
    WINEPREFIX=$rig/wine timeout 60 wineserver -w || true
  fi
fi
# --- Windows side (end) ---

# --- The package (begin): the .deb the guest installs with dpkg -i, built
# from the release preset as tests/linux_gui/package_test.sh builds it.
deb=
if [ -z "$only" ] || [ "$only" = deb ]; then
  if [ "$build_first" = 1 ]; then
    rm -rf "$rig/package"
    { cmake --preset release && cmake --build --preset release --target hidflash &&
      cpack --config build/release/CPackConfig.cmake -B "$rig/package"; } >"$rig/package.log" 2>&1 ||
      die "cannot build the package (see $rig/package.log)"
  fi
  deb=$(ls "$rig"/package/hidflash_*.deb 2>/dev/null | sed -n 1p || true)
fi
# --- The package (end)

slow=${KERNEL_RIG_SLOW:-$(awk -v n="$(nproc)" '{ f = int($1 / n + 0.999); print (f < 1 ? 1 : (f > 4 ? 4 : f)) }' /proc/loadavg)}
case $slow in [1-9]) ;; *) echo "KERNEL_RIG_SLOW must be 1-9" >&2; exit 2 ;; esac
[ "$slow" -gt 1 ] && say "the host is busy: every time limit times $slow"
out=$rig/out
rm -rf "$out" && mkdir -p "$out"
# The guest runs a copy: the script may be edited while a boot runs.
cp tests/kernel/guest.sh "$out/guest.sh"
cat >"$out/env" <<ENV
BUILD=$build
IMAGE=$build/tests/kernel/firmware.bin
MODULES=$kdir/modules
BENCH=$bench
BENCH_ROUNDS=$bench_rounds
FAULTS=$faults
ONLY=$only
SRC=$root
WINE_PROBE=$wine_probe
WINE_PREFIX=$rig/wine
WIN_TOOL=$win_tool
WIN_OPERATOR=$win_operator
DEB=$deb
RECORD_UPDATE=$record_update
SLOW=$slow
ENV
t1=$(date +%s.%N)

# One boot. Every step in the guest has its own limit; this one bounds them all.
# SMAP off: QEMU's TCG reads the stack of a user-mode iretq (Wine's return
# from its system-call dispatcher) as the kernel would, and with SMAP on the
# guest kernel kills the process with a page fault.
# no_timer_check: on a busy host the emulated CPU runs in fits and starts, and
# the kernel's early check that the timer ticks through the IO-APIC can miss
# its ticks and stop the boot ("IO-APIC + timer doesn't work!").
say "booting $kver (TCG)"
status=0
limit=1800
[ "$faults" = all ] && limit=3600  # every wire fault for every tool
# A bench round: two updates, about 4 minutes over uhid and 8 over USB under
# TCG on a loaded machine; bounded at 15 minutes each.
[ "$bench" = 1 ] && limit=$((limit + 300 + bench_rounds * 1800))
limit=$((limit * slow))
timeout "$limit" qemu-system-x86_64 -accel tcg -cpu max,smap=off -m 1024 -smp 2 \
  -nodefaults -no-user-config -display none -serial stdio -monitor none -no-reboot \
  -kernel "$kdir/vmlinuz" -initrd "$rig/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 loglevel=4 no_timer_check rig.script=$out/guest.sh rig.out=$out rig.root=$root" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$udir",mount_tag=udev,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$out",mount_tag=results,security_model=none,multidevs=remap \
  </dev/null >"$out/console.log" 2>&1 || status=$?
t2=$(date +%s.%N)
[ "$status" -eq 0 ] || say "qemu ended with status $status (124: the time limit); see $out/console.log"

# What the guest checked, then the instruments' flash against the image.
results=$out/results
touch "$results"
grep -q '^END' "$results" || echo "FAIL guest_finished: the guest script did not finish" >>"$results"
image=$build/tests/kernel/firmware.bin
area() { tail -c +$((0x6000 + 1)) "$1"; }
valid() { od -An -tu1 -j 254 -N 1 "$1" | tr -d ' '; }
flash_check() {  # flash_check NAME DUMP image|partial VALID_EXPECTED(1|not1)
  local name=$1 dump=$out/$2
  if [ ! -e "$dump.flash" ]; then
    echo "FAIL $name: no dump $2" >>"$results"
    return
  fi
  local same=no v
  area "$dump.flash" | cmp -s - "$image" && same=yes
  v=$(valid "$dump.cells")
  case "$3:$4" in
    image:1) [ "$same" = yes ] && [ "$v" = 1 ] ;;
    partial:not1) [ "$same" = no ] && [ "$v" != 1 ] ;;
  esac && echo "PASS $name" >>"$results" ||
    echo "FAIL $name: area matches the image: $same, valid flag $v" >>"$results"
}
if [ -z "$only" ] || [ "$only" = uhid ]; then
  flash_check flash_after_unplug b/unplug-1 partial not1
  flash_check flash_after_update b/final image 1
fi
if [ -z "$only" ] || [ "$only" = usb ]; then
  flash_check usb_flash_after_unplug u/unplug-1 partial not1
  flash_check usb_flash_after_update u/final image 1
fi

if [ -z "$only" ] || [ "$only" = deb ]; then
  flash_check deb_flash_after_update p/final image 1
fi

if [ -z "$only" ] || [ "$only" = wine ]; then
  if [ -n "$win_tool" ] && [ -n "$win_operator" ]; then
    flash_check wine_flash_after_unplug w/unplug-1 partial not1
    flash_check wine_flash_after_update w/final image 1
  else
    echo "FAIL wine_programs: no mingw-w64 or Wine to build and run the Windows hidflash.exe" >>"$results"
  fi
fi

# --- recordings: each session the guest recorded replays against the tool in
# virtual time with no difference (tests/recordings/README.md). ---
if [ -d "$out/recordings" ]; then
  scenario=$build/tools/hidflash-scenario
  [ "$build_first" = 1 ] && cmake --build "$build" --target hidflash-scenario >/dev/null
  for rec in "$out"/recordings/*.trace; do
    [ -e "$rec" ] || continue
    name=$(basename "$rec" .trace)
    if "$scenario" --replay "$rec" --quiet >"$out/recordings/$name.replay" 2>&1; then
      echo "PASS replay_$name" >>"$results"
    else
      echo "FAIL replay_$name: $(grep -A2 -E 'REPLAY diverged|line [0-9]+:' "$out/recordings/$name.replay" | tr '\n' ' ' | head -c 600)" >>"$results"
    fi
  done
fi
# --- end of recordings ---

grep -E '^(PASS|FAIL|INFO)' "$results"
if [ "$bench" = 1 ]; then
  # Per instrument kind: each round (the tool and the loop timed by the
  # instrument from the first block write to the reply to the last), then
  # min / median / max of the tool, the loop and the ratio over the rounds.
  for kind in uhid usb; do
    f=$out/bench-$kind.txt
    [ -e "$f" ] || continue
    sed "s/^/bench $kind: /" "$f"
    awk -v kind="$kind" '
      function spread(name, v, n,    i, j, t, med) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        med = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        if (name == "ratio") printf "bench %s: %s min / median / max: %.3f / %.3f / %.3f (%d rounds)\n", kind, name, v[1], med, v[n], n
        else printf "bench %s: %s min / median / max: %.1f / %.1f / %.1f ms (%d rounds)\n", kind, name, v[1], med, v[n], n
      }
      / ratio / { n++; tool[n] = $6; loop[n] = $9; ratio[n] = $12 }
      END { if (n) { spread("tool", tool, n); spread("loop", loop, n); spread("ratio", ratio, n) } }' "$f"
  done
  [ -e "$out/bench-idle.txt" ] && sed 's/^/bench /' "$out/bench-idle.txt"
fi
passed=$(grep -c '^PASS' "$results" || true)
failed=$(grep -c '^FAIL' "$results" || true)
awk -v a="$t0" -v b="$t1" -v c="$t2" \
  'BEGIN { printf "kernel rig: set-up %.1f s, boot and guest %.1f s\n", b - a, c - b }'
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
