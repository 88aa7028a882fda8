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
# --- recordings: every run of the tool records its session (HIDFLASH_RECORD)
# in the guest's memory (a line at a time through the results share would
# slow the tool down); they go to $OUT/recordings at the end, and run.sh
# replays each one after the boot. ---
REC=/run/recordings
mkdir -p "$REC" "$OUT/recordings" && chmod 1777 "$REC"
# Copied out every 20 s too, so that a run cut off by its time limit keeps
# what was recorded until then.
(while sleep 20; do cp -u "$REC"/*.trace "$OUT/recordings/" 2>/dev/null; done) &
RECORDINGS_COPIER=$!
# --- end of recordings ---

# Every time limit below is multiplied by the host's slowness (run.sh), and
# so is the time an unplugged instrument stays away: the window must see it
# gone before it is back, and a slow emulated machine (Wine's device notices
# most of all) takes that much longer to see it.
SLOW=${SLOW:-1}
# limit SECONDS: a time limit, for this host.
limit() { echo $(($1 * SLOW)); }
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
  end=$(($(cut -d. -f1 /proc/uptime) + $3 * SLOW))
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
  "$T/hidflash-$kind-instrument" --limit "$(limit 900)" --image "$IMAGE" --out "$OUT/$name" \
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
    HIDFLASH_RECORD=$REC/$name.trace timeout "$(limit 600)" "$@" "$HIDFLASH" >"$OUT/$name.stdout" 2>"$OUT/$name.stderr" &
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
# replug_when_gone LOG INSTRUMENT, in the background: the instrument that
# unplugged itself mid-update is plugged back in once the window of operator
# log LOG has shown it gone («Подключите устройство » after the first press),
# however slow the machine; after a generous limit it is plugged back in
# anyway, and replug_checks tell what the window missed.
replug_when_gone() {
  wait_line "$1" "press" 300 1
  wait_from "$1" "$(grep -n ' press$' "$1" | head -1 | cut -d: -f1)" "label Подключите устройство " 120
  kill -USR2 "$(cat "/run/$2.pid")" 2>/dev/null
}
second_update_ms() { awk '/ press$/ { n++ } n == 2 && !p { p = $1 } /Прошивка успешно/ { print $1 - p }' "$1"; }

# --- wire faults (begin) ----------------------------------------------------
# The instrument misbehaves on the wire (tests/kernel/usb_instrument.cpp,
# --wire-fault) at three places of one session: the poll, the update start
# (the erase) and the middle of programming (after block $WIRE_MID). After
# each fault the window must end in a truthful state: the tool's message for
# that failure, then, once the instrument is back (a disconnect plugs itself
# back; otherwise the rig unplugs and replugs it), the instrument found
# again with the right status line. The update never completes in a session:
# no «Прошивка успешно», and the valid flag never 1 over a wrong area.
WIRE_MID=100
# wire_fault KIND PLACE: the instrument's --wire-fault for it.
wire_fault() {
  case "$1:$2" in
    stall-set:poll) echo stall:set:71:1:2 ;;       # both sends of command 45
    stall-set:start) echo stall:set:19:1:2 ;;      # both sends of the erase
    stall-set:mid) echo "stall:set:68:$WIRE_MID:8" ;;  # every send of the next block
    disconnect:poll) echo disconnect:get:45:1:1 ;;
    disconnect:start) echo disconnect:get:25:1:1 ;;
    disconnect:mid) echo "disconnect:get:68:$WIRE_MID:1" ;;
    *:poll) echo "$1:get:45:1:3" ;;                # all three status reads
    *:start) echo "$1:get:25:1:3" ;;
    *:mid) echo "$1:get:68:$WIRE_MID:3" ;;
  esac
}
# The arming command of each place, as the instrument writes it in wire-faults.
wire_cmd() {
  case "$1:$2" in
    stall-set:poll) echo 71 ;; stall-set:start) echo 19 ;; *:poll) echo 45 ;; *:start) echo 25 ;;
    *) echo 68 ;;
  esac
}
# What the window shows for the failure (alternatives split by |), and once
# the instrument is back.
wire_message() {
  case "$1:$2" in
    # A disconnect: the removal logged, or the failure of the exchange it
    # cut when the instrument is back before the system reports the removal
    # (Wine) or before the handler in flight has ended (the notices wait).
    disconnect:poll) echo "log Клемар ЮФ-16 отключен|log Ошибка протокола 45" ;;
    disconnect:start) echo "log Клемар ЮФ-16 отключен|log Сбой очистки" ;;
    disconnect:mid) echo "log Клемар ЮФ-16 отключен|box Сбой записи 1 " ;;
    stall-set:poll) echo "label Текущая версия прошивки G1.16" ;;
    *:poll) echo "log Ошибка протокола 45" ;;
    *:start) echo "log Сбой очистки" ;;
    *:mid) echo "box Сбой записи 1 " ;;
  esac
}
wire_back() {
  case "$1" in
    poll) echo "label Текущая версия прошивки G1.16" ;;
    *) echo "label Перезагрузите прошивку G1.16" ;;
  esac
}
# wait_from FILE LINE TEXT SECONDS: until a line after line LINE of FILE has TEXT.
wait_from() {
  end=$(($(cut -d. -f1 /proc/uptime) + $4 * SLOW))
  while :; do
    tail -n +"$(($2 + 1))" "$1" 2>/dev/null | grep -qE -- "$3" && return 0
    [ "$(cut -d. -f1 /proc/uptime)" -ge "$end" ] && return 1
    sleep 0.2
  done
}
lines() { wc -l <"$1" 2>/dev/null || echo 0; }
# wine_desktop NAME: Wine's desktop process, started by a program of its own
# before the tool, so that neither the operator nor the tool is the program
# that waits for it to come up: Wine waits only a short time for it, which a
# busy emulated machine can exceed (that program then has no window at all).
# It stays up until wineserver -k.
wine_desktop() {
  for _ in 1 2 3 4 5 6; do
    WINEPREFIX=$WINE_PREFIX WINEDEBUG=-all timeout "$(limit 1200)" wine "$WIN_OPERATOR" --desktop \
      >"$OUT/$1.desktop" 2>/dev/null &
    desktop=$!
    while kill -0 "$desktop" 2>/dev/null && [ ! -s "$OUT/$1.desktop" ]; do sleep 0.5; done
    [ -s "$OUT/$1.desktop" ] && return 0
  done
  return 1
}
# wire_replug LOG INSTRUMENT KIND FROM: once the failure shows, a window
# that has not found the instrument again by itself within 10 s (an update
# stopped keeps the poll off until the instrument goes away) gets it
# unplugged and plugged back in. A disconnect comes back on its own.
wire_replug() {
  [ "$3" = disconnect ] && return 0
  wait_from "$1" "$4" "label Перезагрузите прошивку G1.16" 10 && return 0
  wire_lines=$(lines "$1")
  kill -USR1 "$(cat "/run/$2.pid")"
  wait_from "$1" "$wire_lines" "label Подключите устройство " 60
  sleep 0.5
  kill -USR2 "$(cat "/run/$2.pid")"
}
# wire_checks PREFIX LOG INSTRUMENT "KIND KIND KIND": a check per place, with
# the time from the fault to the window's message for it and to the
# instrument found again.
wire_checks() {
  clock=$(awk '$2 == "clock" { print $3; exit }' "$2")
  i=0
  for place in poll start mid; do
    i=$((i + 1))
    kind=$(echo "$4" | cut -d' ' -f$i)
    fault=$(awk -v c="$(wire_cmd "$kind" "$place")" '$4 == c { print $1; exit }' "$OUT/$3/wire-faults" 2>/dev/null)
    msg=$(wire_message "$kind" "$place")
    back=$(wire_back "$place")
    # The Windows operator's times come from Wine's performance counter,
    # which in the emulated machine runs a little apart from the
    # instrument's CLOCK_MONOTONIC (tens of milliseconds after a few
    # minutes): on a quick machine the message can bear a time just before
    # the fault's. Each message is the one fault's own, so lines from up to
    # a second before it count.
    got=$(awk -v c="${clock:-0}" -v f="${fault:-0}" -v m="$msg" -v b="$back" -v skew=1000 '
      BEGIN { n = split(m, alt, "|") }
      $2 == "clock" { next }
      !t && c + $1 >= f - skew {
        for (i = 1; i <= n; i++) if (index($0, alt[i])) { t = c + $1; what = alt[i]; break }
        # Already back when the message comes: the status line may show the
        # state it should have from before (a failed poll exchange over an
        # instrument whose version was shown), and a text set again unchanged
        # is no new line in the log.
        if (t) { if (what == b || shown == b) r = t; next }
      }
      $2 == "label" { shown = substr($0, length($1) + 2) }
      t && !r && index($0, b) { r = c + $1 }
      END { if (t && r) printf "%d %d %s", t - f, r - f, what }' "$2")
    if [ -n "$fault" ] && [ -n "$clock" ] && [ -n "$got" ]; then
      pass "$1${kind}_$place"
      info "$1${kind}_$place: fault to «$(echo "$got" | cut -d' ' -f4-)» $(echo "$got" | cut -d' ' -f1) ms, to «${back#* }» $(echo "$got" | cut -d' ' -f2) ms"
    else
      fail "$1${kind}_$place" "fault at ${fault:-never}, clock ${clock:-none}: no «$msg» then «$back» after it"
    fi
  done
}
# wire_session NAME linux|wine usb|uhid "KIND KIND KIND": one tool against one
# instrument with a fault at the poll, at the update start and mid-programming.
wire_session() {
  t=$(up)
  set -- "$1" "$2" "$3" $4
  args="--wire-fault $(wire_fault "$4" poll) --wire-fault $(wire_fault "$5" start)"
  args="$args --wire-fault $(wire_fault "$6" mid)"
  kinds="$4 $5 $6"
  # shellcheck disable=SC2086
  instrument "i$1" "$3" --style zero --replug-after "$((2000 * SLOW))" --log "$OUT/i$1/transfers" $args
  prefix=
  [ "$3" = uhid ] && prefix=uhid_
  [ "$2" = wine ] && prefix=wine_
  # The driver: waits for each failure, replugs where needed, until the
  # window has found the instrument again after the last fault.
  wire_drive() {
    nth_press() { grep -n ' press$' "$L" | sed -n "$1p" | cut -d: -f1; }
    wait_line "$L" "press" 240 1 &&
      wait_from "$L" "$(nth_press 1)" "$(wire_message "$5" start)" 120 &&
      wire_replug "$L" "i$1" "$5" "$(nth_press 1)" &&
      wait_line "$L" "press" 180 2 &&
      wait_from "$L" "$(nth_press 2)" "$(wire_message "$6" mid)" 120 &&
      wire_replug "$L" "i$1" "$6" "$(nth_press 2)" &&
      wait_from "$L" "$(nth_press 2)" "label Перезагрузите прошивку G1.16" 120
  }
  if [ "$2" = linux ]; then
    export HIDFLASH_OPERATOR_PAINT_MS=50
    tool "$1" 2
    unset HIDFLASH_OPERATOR_PAINT_MS
    L=/run/$1.log
    wire_drive "$@"
    sleep 1
    stop "$1"
    L=$OUT/$1.op
    check "${prefix}wire_no_crash_$1" "hidflash ended with $(cat "/run/$1.status"); $(tail -c 300 "$OUT/$1.stderr")" \
      test "$(cat "/run/$1.status")" = 0
  else
    # The operator in the foreground, as Wine wants it; it closes the window
    # once the instrument is back after the second press.
    L=$OUT/$1.op
    : >"$L"
    wine_desktop "$1"
    wire_drive "$@" &
    drive=$!
    step "wine hidflash.exe $1"
    WINEPREFIX=$WINE_PREFIX WINEDEBUG=-all timeout "$(limit 600)" wine "$WIN_OPERATOR" \
      "Z:$(echo "$WIN_TOOL" | tr / '\\')" 2 "$(limit 420)" "$(limit 180)" >"$L" 2>"$OUT/$1.stderr"
    wait "$drive"
    WINEPREFIX=$WINE_PREFIX timeout "$(limit 30)" wineserver -k
    check "${prefix}wire_no_crash_$1" "hidflash.exe: $(grep -E ' (exit|limit|error)' "$L" | head -1)" \
      grep -q '^[0-9]* exit 0$' "$L"
  fi
  stop "i$1"
  wire_checks "$prefix" "$L" "i$1" "$kinds"
  # The promise: no success claimed, the flag not 1 at the end, never set to
  # 1 over a wrong area, and the firmware never shown as current once the
  # fault at the update start has come (its erase has gone out, or was
  # meant to).
  startFault=$(awk -v c="$(wire_cmd "$5" start)" '$4 == c { print $1; exit }' "$OUT/i$1/wire-faults" 2>/dev/null)
  shown=$(awk -v f="${startFault:-0}" '$2 == "clock" { c = $3; next }
    c + $1 >= f && /label Текущая версия прошивки/ { n++ } END { print n + 0 }' "$L")
  check "${prefix}wire_promise_$1" "«Прошивка успешно» $(grep -c 'Прошивка успешно' "$L") times, valid flag $(field "i$1" valid), set over a wrong area $(field "i$1" flag_set_over_wrong_area) times, shown as current $shown times after the first press" \
    test "$(grep -c 'Прошивка успешно' "$L")" = 0 -a "$(field "i$1" valid)" != 1 \
    -a "$(field "i$1" flag_set_over_wrong_area)" = 0 -a "$shown" = 0
  # Read as 1 over a wrong area (the instrument's own count): after a
  # disconnect between the erase and the not-valid mark, the first poll reads
  # the flag before the unique ID says which instrument is back.
  info "${prefix}wire_flag_read_$1: the instrument counted $(field "i$1" breaches) reads or writes of its valid flag 1 over a wrong area"
  # The longest the window went unpainted (the Linux operator asks for a
  # paint every 50 ms).
  [ "$2" = linux ] && info "${prefix}wire_unpainted_$1: longest $(awk '$2 == "unpainted" { m = $3 } END { print m + 0 }' "$L") ms"
  info "wire session $1 ($kinds): $t to $(up) s"
}
# The sessions of this run, "KIND KIND KIND" each (the poll, the start,
# mid-programming): by default every fault at every place for the Linux
# tool over USB and one mixed session for hidflash.exe (Wine's start-up alone
# costs about two minutes under TCG); every fault at every place for every
# tool with run.sh --faults; uhid (the quick run, --only uhid) every fault
# uhid can show.
WIRE_ALL="stall,stall,stall hang,hang,hang disconnect,disconnect,disconnect short,short,short"
WIRE_ALL="$WIRE_ALL stall-set,stall-set,stall-set"
WIRE_USB=$WIRE_ALL
WIRE_UHID=$WIRE_ALL
WIRE_WINE="stall,hang,disconnect"
[ "$FAULTS" = all ] && WIRE_WINE=$WIRE_ALL
wire_faults() {  # wire_faults uhid|usb|wine
  case "$1" in
    uhid) wlist=$WIRE_UHID wtool=linux wtransport=uhid wtag=xh ;;
    usb) wlist=$WIRE_USB wtool=linux wtransport=usb wtag=xu ;;
    wine) wlist=$WIRE_WINE wtool=wine wtransport=usb wtag=xw ;;
  esac
  for wkinds in $wlist; do
    wire_session "$wtag-$(echo "$wkinds" | tr , -)" "$wtool" "$wtransport" "$(echo "$wkinds" | tr , ' ')"
  done
}
# --- wire faults (end) ------------------------------------------------------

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
#    middle of programming (at the 500th block) and comes back once the
#    window has shown it gone; a second update runs through all 6,656
#    blocks.
# plug_scenario NAME PROGRAM: the tool NAME against instrument u-NAME.
plug_scenario() {
  t=$(up)
  tool "$1" 2
  wait_line "/run/$1.log" "label Подключите устройство " 60
  instrument "$2" "$3" --style zero --fault unplug:68:500
  replug_when_gone "/run/$1.log" "$2" &
  replug=$!
  wait_line "/run/$1.log" "press" 120 2 && wait_line "/run/$1.log" "log Прошивка успешно" 400
  sleep 1
  kill "$replug" 2>/dev/null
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
  # --- recordings: a clean full update, recorded for the replay tests
  # (run.sh --record-update; it adds a full update to the run) ---
  if [ "$RECORD_UPDATE" = 1 ]; then
  t=$(up)
  instrument g uhid --style zero
  tool t5 1
  wait_line /run/t5.log "press" 60 && wait_line /run/t5.log "log Прошивка успешно" 400
  sleep 1
  stop t5
  stop g
  check clean_update "no «Прошивка успешно» in a clean update" grep -q 'log Прошивка успешно' "$OUT/t5.op"
  info "scenario t5 (clean update, recorded): $t to $(up) s"
  fi
  # --- end of recordings ---
fi

# 3. An ordinary user without the rule: the node stays root's, the tool
#    cannot open it, says why in its window's log (once) and keeps asking
#    for the instrument.
t=$(up)
if want uhid; then
  instrument c uhid --style zero
  tool t3 1 nobody
  no_access="log Нет доступа к устройству: установите правило udev из пакета hidflash"
  wait_line /run/t3.log "$no_access" 30
  # Several polls go by: the line must still be there once.
  sleep 3
  stop t3
  check permission_hint "the window's log does not say why: $(grep ' log ' "$OUT/t3.op" | head -c 300)" \
    test "$(grep -cF "$no_access" "$OUT/t3.op")" = 1
  check permission_window "the window did not keep asking for the instrument" \
    sh -c "grep -q 'label Подключите устройство ' $OUT/t3.op && ! grep -q 'press' $OUT/t3.op"
  check permission_no_crash "hidflash ended with $(cat /run/t3.status)" test "$(cat /run/t3.status)" = 0
  stop c
  check permission_no_transfer "the instrument got $(field c sets) SET" test "$(field c sets)" = 0

  # -- two copies, one instrument (bounded block: the instrument's claim) --
  # The first copy holds the instrument; a second one (the same program
  # copied to another path, which the single-instance guard does not stop)
  # says in its window that the instrument is taken, presses nothing, and
  # takes it once the first ends.
  instrument c2 uhid --style zero
  tool t3a 0
  wait_line /run/t3a.log "label Текущая версия прошивки G1.16" 60
  first_copy=$HIDFLASH
  HIDFLASH=/tmp/hidflash-second-copy
  cp "$first_copy" "$HIDFLASH"
  tool t3b 0
  HIDFLASH=$first_copy
  in_use="log Устройство занято другой копией программы или другой программой: закройте её"
  wait_line /run/t3b.log "$in_use" 30
  # The claim is looked at again every second: still told once.
  sleep 3
  cp /run/t3b.log "$OUT/t3b-while-held.op"
  stop t3a
  wait_line /run/t3b.log "label Текущая версия прошивки G1.16" 30
  stop t3b
  check claim_told "the second copy's log does not say the instrument is taken" \
    test "$(grep -cF "$in_use" "$OUT/t3b-while-held.op")" = 1
  check claim_second_copy_idle "the second copy used the instrument while the first held it" \
    sh -c "grep -q 'label Подключите устройство ' $OUT/t3b-while-held.op && ! grep -q 'Текущая версия' $OUT/t3b-while-held.op"
  check claim_taken_over "the second copy did not take the instrument once the first ended" \
    grep -q "label Текущая версия прошивки G1.16" "$OUT/t3b.op"
  check claim_no_crash "hidflash ended with $(cat /run/t3a.status) and $(cat /run/t3b.status)" \
    test "$(cat /run/t3a.status)$(cat /run/t3b.status)" = 00
  stop c2
  # -- end of the claim block --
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
if want usb || want wine || want faults; then
  t=$(up)
  for m in configfs usb-common usbcore udc-core dummy_hcd libcomposite usb_f_fs usbhid; do
    [ -e "$MODULES/$m.ko" ] && /bin/busybox insmod "$MODULES/$m.ko"
  done
  grep -q configfs /proc/mounts || mount -t configfs none /sys/kernel/config
  cp "$SRC/packaging/linux/70-hidflash.rules" /usr/lib/udev/rules.d/
  udevadm control --reload
  check usb_controller "no USB device controller (dummy_hcd)" test -n "$(ls /sys/class/udc 2>/dev/null)"
  instrument r usb --style zero
  end=$(($(cut -d. -f1 /proc/uptime) + 30 * SLOW))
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
    WINEPREFIX=$WINE_PREFIX WINEDEBUG=-all timeout "$(limit 300)" wine "$WINE_PROBE" >"$OUT/wine-probe.log" 2>&1
    WINEPREFIX=$WINE_PREFIX timeout "$(limit 30)" wineserver -k
    if ! grep -q '^INSTRUMENT' "$OUT/wine-probe.log"; then
      # Why not: what Wine's HID bus driver said about the system's devices.
      WINEPREFIX=$WINE_PREFIX WINEDEBUG=+hid,+plugplay timeout "$(limit 120)" wine "$WINE_PROBE" 2>&1 |
        grep -iE 'udev|hidraw|bus|ff4d|ignor|disable' | head -300 >"$OUT/wine-probe-debug.log"
      WINEPREFIX=$WINE_PREFIX timeout "$(limit 30)" wineserver -k
    fi
    check wine_hid_exchange "Wine did not reach the instrument: $(tr '\n' ' ' <"$OUT/wine-probe.log" | head -c 400)" \
      grep -q '^INSTRUMENT G1.16' "$OUT/wine-probe.log"
  fi
  stop r
fi
# 5. The Windows build over Wine's HID stack (its bus driver over hidraw):
#    the real hidflash.exe, driven from outside by the operator, polls the USB
#    instrument; it goes away at the 500th block and comes back once the
#    window has shown it gone; a second update runs through all 6,656
#    blocks; then the window is closed.
if want wine && [ "$ONLY" != faults ] && [ -n "$WIN_TOOL" ] && [ -n "$WIN_OPERATOR" ]; then
  t=$(up)
  instrument w usb --style zero --fault unplug:68:500
  end=$(($(cut -d. -f1 /proc/uptime) + 30 * SLOW))
  until usb_node >/dev/null || [ "$(cut -d. -f1 /proc/uptime)" -ge "$end" ]; do sleep 0.2; done
  udevadm settle -t 20
  step "wine hidflash.exe w1"
  wine_desktop w1
  L=$OUT/w1.op
  : >"$L"
  replug_when_gone "$L" w &
  replug=$!
  HIDFLASH_RECORD="Z:$REC/w1.trace" WINEPREFIX=$WINE_PREFIX WINEDEBUG=fixme-all timeout "$(limit 900)" wine "$WIN_OPERATOR" \
    "Z:$(echo "$WIN_TOOL" | tr / '\\')" 2 "$(limit 800)" "$(limit 180)" >"$L" 2>"$OUT/w1.stderr"
  echo $? >/run/w1.status
  WINEPREFIX=$WINE_PREFIX timeout "$(limit 30)" wineserver -k
  # A tool that never had a window because Wine's desktop process did not
  # come up in time (on a busy host) never talked to the instrument: once more,
  # the same instrument, a new desktop.
  if grep -q 'explorer process failed to start' "$OUT/w1.stderr" && ! grep -q ' label ' "$L"; then
    info "w1: Wine's desktop did not come up for hidflash.exe; run again"
    mv "$L" "$OUT/w1.first.op" && mv "$OUT/w1.stderr" "$OUT/w1.first.stderr"
    wine_desktop w1
    HIDFLASH_RECORD="Z:$REC/w1.trace" WINEPREFIX=$WINE_PREFIX WINEDEBUG=fixme-all timeout "$(limit 900)" wine "$WIN_OPERATOR" \
      "Z:$(echo "$WIN_TOOL" | tr / '\\')" 2 "$(limit 800)" "$(limit 180)" >"$L" 2>"$OUT/w1.stderr"
    echo $? >/run/w1.status
    WINEPREFIX=$WINE_PREFIX timeout "$(limit 30)" wineserver -k
  fi
  kill "$replug" 2>/dev/null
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
  info "scenario 4: $t to $(up) s"
fi
# 6. Wire faults, last: the instrument misbehaves on its control endpoint.
if [ "$ONLY" = uhid ] || [ "$FAULTS" = all ]; then wire_faults uhid; fi
if want usb || want faults; then wire_faults usb; fi
if { want wine || want faults; } && [ -n "$WIN_TOOL" ] && [ -n "$WIN_OPERATOR" ]; then
  wire_faults wine
fi

# --- bench (begin): run.sh --bench ------------------------------------------
# The real hidflash against the plainest program that writes the image through
# the same kernel path (hidflash-feature-loop), both timed by the instrument
# over the same events with the same clock: from the first block write it
# receives to its reply to the last one (block_span_ms in its summary). Each
# program gets a fresh instrument of its own (status 0, no fault), alone on
# the bus; the tool's operator presses once, looks at the window only every
# 500 ms and ends the tool at its success line, so that the shell only waits
# for the process; nothing is recorded. Which of the two goes first
# alternates from round to round. One line per round in $OUT/bench-KIND.txt.
BENCH_BLOCKS=$(($(wc -c <"$IMAGE") / 16))
bench_plug() {  # bench_plug INSTRUMENT uhid|usb
  instrument "$1" "$2" --style zero
  if [ "$2" = usb ]; then
    end=$(($(cut -d. -f1 /proc/uptime) + 30 * SLOW))
    until usb_node >/dev/null || [ "$(cut -d. -f1 /proc/uptime)" -ge "$end" ]; do sleep 0.2; done
    udevadm settle -t 20
  fi
}
bench_unplug() {  # bench_unplug INSTRUMENT
  stop "$1"
  udevadm settle -t 20
}
# bench_run NAME COMMAND...: runs it; its CPU time in the guest, user and
# system seconds, goes to /run/NAME.cpu where GNU time is installed.
bench_run() {
  bench_cpu=/run/$1.cpu
  shift
  rm -f "$bench_cpu"
  if [ -x /usr/bin/time ]; then /usr/bin/time -f "%U %S" -o "$bench_cpu" "$@"; else "$@"; fi
}
bench_tool() {  # bench_tool NAME uhid|usb
  bench_plug "i$1" "$2"
  step "bench hidflash $1"
  bench_run "$1" timeout "$(limit 900)" env LD_PRELOAD="$OPERATOR" HIDFLASH_OPERATOR_LOG="/run/$1.op" \
    HIDFLASH_OPERATOR_PRESSES=1 HIDFLASH_OPERATOR_WATCH_MS=500 HIDFLASH_OPERATOR_QUIT_AT_SUCCESS=1 \
    "$HIDFLASH" >"$OUT/$1.stdout" 2>"$OUT/$1.stderr"
  echo $? >"/run/$1.status"
  cp "/run/$1.op" "$OUT/$1.op" 2>/dev/null
  bench_unplug "i$1"
}
bench_loop() {  # bench_loop NAME uhid|usb
  bench_plug "i$1" "$2"
  step "bench feature loop $1"
  bench_run "$1" timeout "$(limit 900)" "$T/hidflash-feature-loop" "$IMAGE" >"$OUT/$1.loop" 2>&1
  echo $? >"/run/$1.status"
  bench_unplug "i$1"
}
bench_kind() {  # bench_kind uhid|usb TAG
  bench_file=$OUT/bench-$1.txt
  : >"$bench_file"
  bench_ok=0
  bench_r=0
  while [ "$bench_r" -lt "$BENCH_ROUNDS" ]; do
    bench_r=$((bench_r + 1))
    bench_t=b$2t$bench_r
    bench_l=b$2l$bench_r
    if [ $((bench_r % 2)) = 1 ]; then
      bench_first=tool
      bench_tool "$bench_t" "$1"
      bench_loop "$bench_l" "$1"
    else
      bench_first=loop
      bench_loop "$bench_l" "$1"
      bench_tool "$bench_t" "$1"
    fi
    tool_ms=$(field "i$bench_t" block_span_ms)
    loop_ms=$(field "i$bench_l" block_span_ms)
    tool_blocks=$(field "i$bench_t" block_writes)
    loop_blocks=$(field "i$bench_l" block_writes)
    if [ "$tool_blocks" = "$BENCH_BLOCKS" ] && [ "$loop_blocks" = "$BENCH_BLOCKS" ] &&
      [ "$(cat "/run/$bench_t.status")$(cat "/run/$bench_l.status")" = 00 ] &&
      grep -q 'log Прошивка успешно' "$OUT/$bench_t.op"; then
      # Where GNU time is there, the CPU time each program used in the
      # guest, its whole run, per block of the update: what is work and
      # what is waiting.
      bench_cpu=
      if [ -s "/run/$bench_t.cpu" ] && [ -s "/run/$bench_l.cpu" ]; then
        bench_cpu=$(cat "/run/$bench_t.cpu" "/run/$bench_l.cpu" | awk -v b="$BENCH_BLOCKS" '
          { u[NR] = $1 * 1e6 / b; s[NR] = $2 * 1e6 / b }
          END { printf "; CPU in the guest a block, user + system: tool %.0f + %.0f us, loop %.0f + %.0f us", u[1], s[1], u[2], s[2] }')
      fi
      awk -v r="$bench_r" -v f="$bench_first" -v t="$tool_ms" -v l="$loop_ms" -v b="$BENCH_BLOCKS" -v c="$bench_cpu" \
        'BEGIN { printf "round %d (%s first): tool %.1f ms, loop %.1f ms, ratio %.3f (%d blocks each%s)\n", r, f, t, l, t / l, b, c }' \
        >>"$bench_file"
      bench_ok=$((bench_ok + 1))
    else
      echo "round $bench_r ($bench_first first): no figure: the tool wrote ${tool_blocks:-no} blocks and ended with $(cat "/run/$bench_t.status"), the loop wrote ${loop_blocks:-no} and ended with $(cat "/run/$bench_l.status")" >>"$bench_file"
    fi
  done
  check "bench_$1" "$(grep 'no figure' "$bench_file" | head -2 | tr '\n' ' ')" test "$bench_ok" = "$BENCH_ROUNDS"
}
# What the real tool costs while it waits for the operator, polling the
# instrument twice a second, and with no instrument at all; measured after
# 8 s of settling, so that its start-up is not counted.
bench_idle() {
  idle_cpu() { timeout "$(limit 120)" "$BUILD/bench/hidflash-bench-process" idle "$HIDFLASH" 20 8 2>&1; }
  instrument bhi uhid --style zero
  echo "idle, instrument (uhid) attached: $(idle_cpu)" >"$OUT/bench-idle.txt"
  bench_unplug bhi
  echo "idle, no instrument: $(idle_cpu)" >>"$OUT/bench-idle.txt"
}
if [ "$BENCH" = 1 ]; then
  t=$(up)
  if want uhid; then
    bench_kind uhid h
    bench_idle
  fi
  if want usb; then bench_kind usb u; fi
  info "bench: $t to $(up) s"
fi
# --- bench (end) -------------------------------------------------------------

# --- 6. The package (begin) -------------------------------------------------
# The built .deb installed with dpkg -i on the guest's writable root, udevd
# running and the USB instrument already plugged in: its post-install step
# must tag the node and give the user access without a replug; then the tool
# from /usr/bin, run as that user, updates the instrument; purging the
# package leaves nothing behind. The guest has no logind, so no seat: a
# runtime rule stands in for logind's uaccess grant, handing each node udev
# tagged "uaccess" to the user "nobody" (as logind hands it to the user of the
# active session at the seat). Nodes without the tag stay root's.
deb_scenario() {
  t=$(up)
  for m in configfs usb-common usbcore udc-core dummy_hcd libcomposite usb_f_fs usbhid; do
    [ -e "$MODULES/$m.ko" ] && /bin/busybox insmod "$MODULES/$m.ko" 2>/dev/null
  done
  grep -q configfs /proc/mounts || mount -t configfs none /sys/kernel/config
  rm -f /usr/lib/udev/rules.d/70-hidflash.rules
  mkdir -p /run/udev/rules.d
  echo 'SUBSYSTEM=="hidraw", TAG=="uaccess", OWNER="nobody"' >/run/udev/rules.d/73-rig-seat.rules
  udevadm control --reload
  instrument g uhid --foreign 046d:c077
  instrument p usb --style zero
  end=$(($(cut -d. -f1 /proc/uptime) + 30 * SLOW))
  until node=$(usb_node) || [ "$(cut -d. -f1 /proc/uptime)" -ge "$end" ]; do sleep 0.2; done
  udevadm settle -t 20
  check deb_instrument_plugged "no hidraw node of ff4d:f521 under USB" test -n "$node"
  opens() { setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c "exec 3<>/dev/$node" 2>/dev/null; }
  if opens; then
    fail deb_no_access_before "before the install the user may open it: $(ls -l "/dev/$node")"
  else
    pass deb_no_access_before
  fi
  step "dpkg -i $(basename "$DEB")"
  # Other packages' triggers (the manual's index, icon caches) are left for
  # later: under TCG they take minutes and prove nothing here.
  # dpkg wants root's usual PATH (it looks for ldconfig, start-stop-daemon).
  sbin=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  PATH=$sbin timeout "$(limit 300)" dpkg -i --no-triggers "$DEB" >"$OUT/dpkg-install.log" 2>&1
  check deb_installed "dpkg -i failed: $(tail -3 "$OUT/dpkg-install.log" | tr '\n' ' ')" \
    sh -c "dpkg -s hidflash | grep -qx 'Status: install ok installed'"
  udevadm info -q property "/dev/$node" >"$OUT/deb-property.log" 2>&1
  check deb_node_tagged_without_replug "after dpkg -i: $(grep TAGS "$OUT/deb-property.log" | tr '\n' ' ')" \
    grep -q '^CURRENT_TAGS=.*:uaccess:' "$OUT/deb-property.log"
  check deb_access_without_replug "after dpkg -i the user cannot open /dev/$node: $(ls -l "/dev/$node")" opens
  # The other HID device was left alone: udev saw no change event for it.
  check deb_other_node_not_triggered "dpkg -i re-triggered another device: $(grep ' change ' "$OUT/udev-monitor.log" | grep -v FF4D:F521 | head -2 | tr '\n' ' ')" \
    sh -c "! grep ' change ' $OUT/udev-monitor.log | grep -v FF4D:F521"
  stop g
  HIDFLASH_SAVED=$HIDFLASH
  HIDFLASH=/usr/bin/hidflash
  tool d1 1 nobody
  HIDFLASH=$HIDFLASH_SAVED
  wait_line /run/d1.log "press" 120 && wait_line /run/d1.log "log Прошивка успешно" 400
  sleep 1
  stop d1
  stop p
  L=$OUT/d1.op
  check deb_tool_updates "the installed tool did not update the instrument: $(grep -E 'label|log' "$L" | tail -3 | tr '\n' ' ')" \
    sh -c "grep -q 'log Прошивка успешно' $L"
  check deb_tool_exit_status "hidflash ended with $(cat /run/d1.status)" test "$(cat /run/d1.status)" = 0
  step "dpkg --purge hidflash"
  PATH=$sbin timeout "$(limit 300)" dpkg --purge --no-triggers hidflash >"$OUT/dpkg-purge.log" 2>&1
  check deb_purged "files left after the purge: $(ls /usr/bin/hidflash /usr/lib/udev/rules.d/70-hidflash.rules /usr/share/doc/hidflash 2>&1 | tr '\n' ' ')" \
    sh -c "! dpkg -s hidflash >/dev/null 2>&1 && ! ls -d /usr/bin/hidflash /usr/lib/udev/rules.d/70-hidflash.rules /usr/share/doc/hidflash >/dev/null 2>&1"
  rm -f /run/udev/rules.d/73-rig-seat.rules
  udevadm control --reload
  info "scenario 6: $t to $(up) s"
}
if want deb; then
  if [ -n "$DEB" ]; then deb_scenario; else fail deb_built "no .deb to install (run.sh builds it from the release preset)"; fi
fi
# --- 6. The package (end) ---------------------------------------------------

# --- recordings ---
kill "$RECORDINGS_COPIER" 2>/dev/null
cp "$REC"/*.trace "$OUT/recordings/" 2>/dev/null
# --- end of recordings ---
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
