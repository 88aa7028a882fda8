#!/bin/sh
# The kernel rig's guest script: runs in the booted guest (tests/kernel/run.sh)
# with the results folder as $1. Writes "PASS name" / "FAIL name: why" lines
# to $1/results and "END" when it is done. Every step has a time limit.
OUT=$1
. "$OUT/env"
export SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 TERM=dumb
export QT_QPA_PLATFORM=offscreen HOME=/root XDG_RUNTIME_DIR=/run/user/0
mkdir -p -m 700 /run/user/0
T=$BUILD/tests/kernel
HIDFLASH=$BUILD/src/platform/linux/hidflash
OPERATOR=$T/hidflash-kernel-operator.so
RESULTS=$OUT/results
: >"$RESULTS"

up() { cut -d' ' -f1 /proc/uptime; }
step() { echo "guest: $(up) s: $*"; }
# want SCENARIOS: whether the run includes them (run.sh --only).
want() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }
pass() { echo "PASS $1" >>"$RESULTS"; }
fail() { echo "FAIL $1: $2" >>"$RESULTS"; }
info() { echo "INFO $*" >>"$RESULTS"; }
# check NAME WHY COMMAND...: PASS when the command succeeds, else FAIL with WHY.
check() {
  name=$1 why=$2
  shift 2
  if "$@"; then pass "$name"; else fail "$name" "$why"; fi
}
# wait_line FILE TEXT SECONDS [COUNT]: until FILE has COUNT (default 1) lines
# containing TEXT.
wait_line() {
  end=$(($(cut -d. -f1 /proc/uptime) + $3))
  while :; do
    c=$(grep -cF -- "$2" "$1" 2>/dev/null)
    [ "${c:-0}" -ge "${4:-1}" ] && return 0
    [ "$(cut -d. -f1 /proc/uptime)" -ge "$end" ] && return 1
    sleep 0.2
  done
}
# instrument NAME uhid|usb ARGS...: starts a simulated instrument, waits
# until the kernel has bound it; its results go to $OUT/NAME.
instrument() {
  name=$1
  kind=$2
  shift 2
  step "plug $name ($kind)"
  mkdir -p "$OUT/$name"
  rm -f "/run/$name.ready"
  "$T/hidflash-$kind-instrument" --limit 900 --image "$IMAGE" --out "$OUT/$name" \
    --ready "/run/$name.ready" "$@" 2>"$OUT/$name/stderr" &
  echo $! >"/run/$name.pid"
  wait_line "/run/$name.ready" 1 20 || fail "$name.bound" "the kernel did not bind the device"
  udevadm settle -t 20
}
# tool NAME PRESSES [USER]: starts the real hidflash with the operator.
tool() {
  step "start hidflash $1"
  log=/run/$1.op
  [ -n "$3" ] && log=/tmp/$1.op
  rm -f "$log"
  if [ -n "$3" ]; then
    mkdir -p -m 700 "/tmp/$1-home" && chown "$3" "/tmp/$1-home"
    set -- "$1" "$2" setpriv --reuid="$3" --regid="$(id -g "$3")" --clear-groups \
      env HOME="/tmp/$1-home" XDG_RUNTIME_DIR="/tmp/$1-home"
  else
    set -- "$1" "$2"
  fi
  name=$1 presses=$2
  shift 2
  LD_PRELOAD=$OPERATOR HIDFLASH_OPERATOR_LOG=$log HIDFLASH_OPERATOR_PRESSES=$presses \
    timeout 600 "$@" "$HIDFLASH" >"$OUT/$name.stdout" 2>"$OUT/$name.stderr" &
  echo $! >"/run/$name.pid"
  ln -sf "$log" "/run/$name.log"
}
# stop NAME: SIGTERM, then its exit status in /run/NAME.status.
stop() {
  step "stop $1"
  pid=$(cat "/run/$1.pid")
  kill -TERM "$pid" 2>/dev/null
  n=0
  while kill -0 "$pid" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  echo $? >"/run/$1.status"
  [ -e "/run/$1.log" ] && cp "/run/$1.log" "$OUT/$1.op" 2>/dev/null
  true
}
field() { sed -n "s/^$2=//p" "$OUT/$1/summary" 2>/dev/null; }
# after FILE FIRST THEN: a line with THEN comes after the first line with FIRST.
after() { awk -v a="$2" -v b="$3" 'index($0, a) && !s { s = 1; next } s && index($0, b) { f = 1 } END { exit !f }' "$1"; }
ms_between() { awk -v a="$2" -v b="$3" 'index($0, a) && !x { x = $1 } index($0, b) && x && !y { y = $1 } END { print y - x }' "$1"; }

# replug_checks PREFIX LOG INSTRUMENT: the window of operator log LOG went
# back to asking for the instrument when it went away mid-update, asked to
# reload the firmware when it came back, and a second press wrote every
# block; the instrument's valid flag never marked a wrong area.
replug_checks() {
  check "$1unplug_mid_update" "the window did not go back to «Подключите устройство » after the unplug" \
    after "$2" "press" "label Подключите устройство "
  check "$1replug_not_valid" "after the replug the window did not ask to reload the firmware" \
    after "$2" "press" "label Перезагрузите прошивку G1.16"
  check "$1full_update" "no «Прошивка успешно» after the second press" \
    test "$(grep -c '^[0-9]* press' "$2")" = 2 -a "$(grep -c 'log Прошивка успешно' "$2")" = 1
  # 499 blocks before the unplug (the 500th is lost with it), then all of them.
  check "$1full_update_blocks" "blocks written: $(field "$3" blocks)" test "$(field "$3" blocks)" = 7155
  check "$1valid_flag_invariant" "valid flag set over a wrong area $(field "$3" breaches) times" \
    test "$(field "$3" breaches)" = 0
}
second_update_ms() { awk '/ press$/ { n++ } n == 2 && !p { p = $1 } /Прошивка успешно/ { print $1 - p }' "$1"; }

echo "guest: script at $(up) s, kernel $(uname -r)"
check kernel_has_uhid "no /dev/uhid" test -c /dev/uhid
/lib/systemd/systemd-udevd --daemon 2>"$OUT/udevd.log"
udevadm settle -t 20
udevadm monitor --udev --subsystem-match=hidraw >"$OUT/udev-monitor.log" 2>&1 &
MONITOR=$!
info "kernel $(uname -r), udev $(udevadm --version)"

# 1. Another HID device and the instrument, both there before the tool
#    starts: the tool polls the instrument and leaves the other alone.
if want uhid; then
  t=$(up)
  instrument f uhid --foreign 046d:c077
  instrument a uhid --style zero
  tool t1 0
  wait_line /run/t1.log "label Текущая версия прошивки G1.16" 120 && sleep 1
  stop t1
  stop a
  stop f
  L=$OUT/t1.op
  check present_at_start "the window never showed the instrument" \
    sh -c "grep -q 'label Текущая версия прошивки G1.16' $L && grep -q 'b1 on' $L"
  check idle_tool_exit_status "hidflash ended with $(cat /run/t1.status)" test "$(cat /run/t1.status)" = 0
  check other_device_untouched "the other device got $(field f sets) SET, $(field f gets) GET, $(field f failed) refused" \
    test "$(field f sets)$(field f gets)$(field f failed)" = 000
  info "scenario 1: $t to $(up) s"
fi

# 2. The tool first, the instrument plugged in later; it goes away in the
#    middle of programming (at the 500th block) and comes back 2 s later; a
#    second update runs through all 6,656 blocks.
# plug_scenario NAME PROGRAM: the tool NAME against instrument u-NAME.
plug_scenario() {
  t=$(up)
  tool "$1" 2
  wait_line "/run/$1.log" "label Подключите устройство " 60
  instrument "$2" "$3" --style zero --fault unplug:68:500 --replug-after 2000
  wait_line "/run/$1.log" "press" 120 2 && wait_line "/run/$1.log" "log Прошивка успешно" 400
  sleep 1
  stop "$1"
  stop "$2"
  L=$OUT/$1.op
  check "$4plugged_after_start" "the window never showed the instrument plugged in later" \
    after "$L" "label Подключите устройство " "label Текущая версия прошивки G1.16"
  replug_checks "$4" "$L" "$2"
  check "$4tool_exit_status" "hidflash ended with $(cat "/run/$1.status")" test "$(cat "/run/$1.status")" = 0
  info "$1 second update_ms $(second_update_ms "$L")"
  info "scenario $1: $t to $(up) s"
}
if want uhid; then
  plug_scenario t2 b uhid ""
  if [ "$BENCH" = 1 ]; then
    instrument d uhid --style zero
    {
      echo "tool: update_ms $(second_update_ms "$OUT/t2.op") blocks 6656"
      timeout 300 "$T/hidflash-feature-loop" "$IMAGE"
    } >"$OUT/bench.txt" 2>&1
    # What the real tool costs while it waits for the operator: polling the
    # instrument twice a second, and with no instrument at all.
    idle_cpu() { timeout 120 "$BUILD/bench/hidflash-bench-process" idle "$HIDFLASH" 20 2>&1; }
    echo "idle, instrument (uhid) attached: $(idle_cpu)" >"$OUT/bench-idle.txt"
    stop d
    udevadm settle -t 20
    echo "idle, no instrument: $(idle_cpu)" >>"$OUT/bench-idle.txt"
  fi
fi

# 3. An ordinary user without the rule: the node stays root's, the tool
#    cannot open it, says why on stderr and keeps asking for the instrument.
t=$(up)
if want uhid; then
  instrument c uhid --style zero
  tool t3 1 nobody
  wait_line "$OUT/t3.stderr" "Permission denied" 30
  sleep 2
  stop t3
  stop c
  check permission_hint "no hint on stderr: $(head -c 300 "$OUT/t3.stderr")" \
    grep -q "cannot open /dev/hidraw.*Permission denied.*70-hidflash.rules" "$OUT/t3.stderr"
  check permission_window "the window did not keep asking for the instrument" \
    sh -c "grep -q 'label Подключите устройство ' $OUT/t3.op && ! grep -q 'press' $OUT/t3.op"
  check permission_no_crash "hidflash ended with $(cat /run/t3.status)" test "$(cat /run/t3.status)" = 0
  check permission_no_transfer "the instrument got $(field c sets) SET" test "$(field c sets)" = 0
  info "scenario 3: $t to $(up) s"
fi

# 4. A real USB device: dummy_hcd and a FunctionFS gadget, the kernel's USB
#    HID driver, and the udev rule from the package.
usb_node() {
  for h in /sys/class/hidraw/hidraw*; do
    grep -q '^HID_ID=0003:0000FF4D:0000F521$' "$h/device/uevent" 2>/dev/null &&
      readlink -f "$h" | grep -q /usb && echo "${h##*/}" && return 0
  done
  return 1
}
if want usb || want wine; then
  t=$(up)
  for m in configfs usb-common usbcore udc-core dummy_hcd libcomposite usb_f_fs usbhid; do
    [ -e "$MODULES/$m.ko" ] && /bin/busybox insmod "$MODULES/$m.ko"
  done
  grep -q configfs /proc/mounts || mount -t configfs none /sys/kernel/config
  cp "$SRC/packaging/linux/70-hidflash.rules" /usr/lib/udev/rules.d/
  udevadm control --reload
  check usb_controller "no USB device controller (dummy_hcd)" test -n "$(ls /sys/class/udc 2>/dev/null)"
  instrument r usb --style zero
  end=$(($(cut -d. -f1 /proc/uptime) + 30))
  until node=$(usb_node) || [ "$(cut -d. -f1 /proc/uptime)" -ge "$end" ]; do sleep 0.2; done
  udevadm settle -t 20
  check usb_enumerated "no hidraw node of ff4d:f521 under USB" test -n "$node"
  udevadm info -a "/dev/$node" >"$OUT/usb-info.log" 2>&1
  udevadm info -q property "/dev/$node" >"$OUT/usb-property.log" 2>&1
  udevadm test --action=add "/sys/class/hidraw/$node" >"$OUT/usb-udevadm-test.log" 2>&1
  check usb_hid_driver "the USB HID driver did not bind it" grep -q 'DRIVERS=="usbhid"' "$OUT/usb-info.log"
  check usb_rule_tags_uaccess "the node has no uaccess tag: $(grep TAGS "$OUT/usb-property.log")" \
    grep -q '^CURRENT_TAGS=.*:uaccess:' "$OUT/usb-property.log"
  check usb_rule_applies "udevadm test does not tag the node uaccess" \
    grep -q '^CURRENT_TAGS=.*:uaccess:' "$OUT/usb-udevadm-test.log"
  # The same test without the package's rule: nothing else tags the node (the
  # TAGS property keeps tags the device ever had; CURRENT_TAGS are this event's).
  mv /usr/lib/udev/rules.d/70-hidflash.rules /run/
  udevadm test --action=add "/sys/class/hidraw/$node" >"$OUT/usb-udevadm-test-norule.log" 2>&1
  mv /run/70-hidflash.rules /usr/lib/udev/rules.d/
  check usb_rule_is_the_cause "without the package's rule the node is still tagged uaccess" \
    sh -c "grep -q '^CURRENT_TAGS=' $OUT/usb-udevadm-test-norule.log && ! grep -q '^CURRENT_TAGS=.*:uaccess:' $OUT/usb-udevadm-test-norule.log"
  # The Windows HID stack: Wine's HID bus driver finds devices through udev
  # and talks to their hidraw nodes.
  if [ -n "$WINE_PROBE" ]; then
    step "wine probe"
    WINEPREFIX=$WINE_PREFIX WINEDEBUG=-all timeout 300 wine "$WINE_PROBE" >"$OUT/wine-probe.log" 2>&1
    WINEPREFIX=$WINE_PREFIX timeout 30 wineserver -k
    if ! grep -q '^INSTRUMENT' "$OUT/wine-probe.log"; then
      # Why not: what Wine's HID bus driver said about the system's devices.
      WINEPREFIX=$WINE_PREFIX WINEDEBUG=+hid,+plugplay timeout 120 wine "$WINE_PROBE" 2>&1 |
        grep -iE 'udev|hidraw|bus|ff4d|ignor|disable' | head -300 >"$OUT/wine-probe-debug.log"
      WINEPREFIX=$WINE_PREFIX timeout 30 wineserver -k
    fi
    check wine_hid_exchange "Wine did not reach the instrument: $(tr '\n' ' ' <"$OUT/wine-probe.log" | head -c 400)" \
      grep -q '^INSTRUMENT G1.16' "$OUT/wine-probe.log"
  fi
  stop r
fi
# 5. The Windows build over Wine's HID stack (its bus driver over hidraw):
#    the real hidflash.exe, driven from outside by the operator, polls the USB
#    instrument; it goes away at the 500th block and comes back 2 s later; a
#    second update runs through all 6,656 blocks; then the window is closed.
if want wine && [ -n "$WIN_TOOL" ] && [ -n "$WIN_OPERATOR" ]; then
  t=$(up)
  instrument w usb --style zero --fault unplug:68:500 --replug-after 2000
  end=$(($(cut -d. -f1 /proc/uptime) + 30))
  until usb_node >/dev/null || [ "$(cut -d. -f1 /proc/uptime)" -ge "$end" ]; do sleep 0.2; done
  udevadm settle -t 20
  step "wine hidflash.exe w1"
  # Wine's desktop process first, so that neither the operator nor the tool
  # is the program that waits for it to start.
  for _ in 1 2 3 4 5 6; do
    WINEPREFIX=$WINE_PREFIX WINEDEBUG=-all timeout 1200 wine "$WIN_OPERATOR" --desktop \
      >"$OUT/w1.desktop" 2>/dev/null &
    desktop=$!
    while kill -0 "$desktop" 2>/dev/null && [ ! -s "$OUT/w1.desktop" ]; do sleep 0.5; done
    [ -s "$OUT/w1.desktop" ] && break
  done
  L=$OUT/w1.op
  WINEPREFIX=$WINE_PREFIX WINEDEBUG=fixme-all timeout 900 wine "$WIN_OPERATOR" \
    "Z:$(echo "$WIN_TOOL" | tr / '\\')" 2 800 >"$L" 2>"$OUT/w1.stderr"
  echo $? >/run/w1.status
  WINEPREFIX=$WINE_PREFIX timeout 30 wineserver -k
  stop w
  check wine_poll "the Windows window never showed the instrument: $(grep label "$L" | head -3 | tr '\n' ' ')" \
    grep -q 'label Текущая версия прошивки G1.16' "$L"
  replug_checks wine_ "$L" w
  check wine_tool_exit_status "hidflash.exe: $(grep -E ' (exit|limit|error)' "$L" | head -1)" \
    grep -q '^[0-9]* exit 0$' "$L"
  info "w1 second update_ms $(second_update_ms "$L")"
  info "scenario 5: $t to $(up) s"
fi
if want usb; then
  plug_scenario t4 u usb usb_
  if [ "$BENCH" = 1 ]; then
    instrument e usb --style zero
    end=$(($(cut -d. -f1 /proc/uptime) + 30))
    until usb_node >/dev/null || [ "$(cut -d. -f1 /proc/uptime)" -ge "$end" ]; do sleep 0.2; done
    {
      echo "tool: update_ms $(second_update_ms "$OUT/t4.op") blocks 6656"
      timeout 600 "$T/hidflash-feature-loop" "$IMAGE"
    } >"$OUT/bench-usb.txt" 2>&1
    stop e
  fi
  info "scenario 4: $t to $(up) s"
fi

udevadm settle -t 20
kill $MONITOR
# Every plug and unplug of every instrument, as udev reported it.
plugs=$(cat "$OUT"/*/summary 2>/dev/null | sed -n 's/^plugs=//p' | awk '{ n += $1 } END { print n + 0 }')
adds=$(grep -c ' add ' "$OUT/udev-monitor.log")
removes=$(grep -c ' remove ' "$OUT/udev-monitor.log")
check udev_add_remove "$plugs plugs, udev saw $adds add and $removes remove events" \
  test "$adds" = "$plugs" -a "$removes" = "$plugs"
dmesg >"$OUT/dmesg.log"
echo END >>"$RESULTS"
echo "guest: done at $(up) s"
