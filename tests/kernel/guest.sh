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
  n=0
  while :; do
    c=$(grep -cF -- "$2" "$1" 2>/dev/null)
    [ "${c:-0}" -ge "${4:-1}" ] && return 0
    n=$((n + 1))
    [ $n -gt $(($3 * 5)) ] && return 1
    sleep 0.2
  done
}
# instrument NAME ARGS...: starts a simulated instrument, waits until the
# kernel has bound it; its results go to $OUT/NAME.
instrument() {
  name=$1
  shift
  step "plug $name"
  mkdir -p "$OUT/$name"
  rm -f "/run/$name.ready"
  "$T/hidflash-uhid-instrument" --limit 600 --image "$IMAGE" --out "$OUT/$name" \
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
    mkdir -p "/tmp/$1-home" && chown "$3" "/tmp/$1-home"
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

echo "guest: script at $(up) s, kernel $(uname -r)"
check kernel_has_uhid "no /dev/uhid" test -c /dev/uhid
/lib/systemd/systemd-udevd --daemon 2>"$OUT/udevd.log"
udevadm settle -t 20
udevadm monitor --udev --subsystem-match=hidraw >"$OUT/udev-monitor.log" 2>&1 &
MONITOR=$!
info "kernel $(uname -r), udev $(udevadm --version)"

# 1. Another HID device and the instrument, both there before the tool
#    starts; the operator presses the button once: a full update.
t=$(up)
instrument f --foreign 046d:c077
instrument a --style zero
tool t1 1
if wait_line /run/t1.log "log Прошивка успешно" 300; then
  wait_line /run/t1.log "label Текущая версия прошивки" 10 2
fi
stop t1
stop a
stop f
L=$OUT/t1.op
check present_at_start "the window never showed the instrument before the press" \
  after "$L" "label Текущая версия прошивки G1.16" "press"
check full_update "no «Прошивка успешно» after the press" after "$L" "press" "log Прошивка успешно"
check full_update_blocks "blocks written: $(field a blocks)" test "$(field a blocks)" = 6656
check full_update_invariant "valid flag set over a wrong area $(field a breaches) times" \
  test "$(field a breaches)" = 0
check tool_exit_status "hidflash ended with $(cat /run/t1.status)" test "$(cat /run/t1.status)" = 0
check other_device_untouched "the other device got $(field f sets) SET, $(field f gets) GET, $(field f failed) refused" \
  test "$(field f sets)$(field f gets)$(field f failed)" = 000
info "t1 update_ms $(ms_between "$L" press "log Прошивка успешно")"
info "scenario 1: $t to $(up) s"

if [ "$BENCH" = 1 ]; then
  instrument bench --style zero
  {
    echo "tool: update_ms $(ms_between "$L" press "log Прошивка успешно") blocks 6656"
    timeout 300 "$T/hidflash-feature-loop" "$IMAGE"
  } >"$OUT/bench" 2>&1
  stop bench
fi

# 2. The tool first, the instrument plugged in later; it goes away in the
#    middle of programming (at the 500th block) and comes back 2 s later:
#    a second update completes.
t=$(up)
tool t2 2
wait_line /run/t2.log "label Подключите устройство " 60
instrument b --style zero --fault unplug:68:500 --replug-after 2000
wait_line /run/t2.log "press" 60 2 && wait_line /run/t2.log "log Прошивка успешно" 300
sleep 1
stop t2
stop b
L=$OUT/t2.op
check plugged_after_start "the window never showed the instrument plugged in later" \
  after "$L" "label Подключите устройство " "label Текущая версия прошивки G1.16"
check unplug_mid_update "the window did not go back to «Подключите устройство » after the unplug" \
  after "$L" "press" "label Подключите устройство "
check replug_not_valid "after the replug the window did not ask to reload the firmware" \
  after "$L" "press" "label Перезагрузите прошивку G1.16"
check replug_second_update "no «Прошивка успешно» after the second press" \
  test "$(grep -c '^[0-9]* press' "$L")" = 2 -a "$(grep -c 'log Прошивка успешно' "$L")" = 1
check replug_invariant "valid flag set over a wrong area $(field b breaches) times" \
  test "$(field b breaches)" = 0
check tool_exit_status_2 "hidflash ended with $(cat /run/t2.status)" test "$(cat /run/t2.status)" = 0
info "scenario 2: $t to $(up) s"

# 3. An ordinary user without the rule: the node stays root's, the tool
#    cannot open it, says why on stderr and keeps asking for the instrument.
t=$(up)
instrument c --style zero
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

udevadm settle -t 20
kill $MONITOR
check udev_add_remove "the udev monitor saw too few hidraw events" \
  test "$(grep -c ' add ' "$OUT/udev-monitor.log")" -ge 5 -a "$(grep -c ' remove ' "$OUT/udev-monitor.log")" -ge 5
dmesg >"$OUT/dmesg.log"
echo END >>"$RESULTS"
echo "guest: done at $(up) s"
