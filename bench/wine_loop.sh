#!/usr/bin/env bash
# The Windows build's update under Wine against its yardstick: the minimal
# Win32 loop (hidflash-bench-minimal-loop.exe: the tool's sequence, waits on
# the high-resolution waitable timer the back end uses; with --msg-wait on that
# timer and the message queue together, as the tool's message loop waits on
# Windows (under Wine it waits on the queue by the wait's own timeout); with
# --sleep on plain Sleep) and `hidflash-demo.exe --auto` (the Win32 window,
# its timers and the simulated instrument, status 0, no latency), run one
# after the other in turn: demo, minimal loop, with the queue, with Sleep,
# demo, ...
#
# Each run is timed whole, from outside (Wine's process start, the first poll
# 500 ms after the window, the update, the exit); both programs also print
# their update alone (UPDATE_MS: from the press of the button to the first
# transfer that finds the instrument's valid mark back, just before the
# success line; the minimal loop runs with --end-at-mark for the same end),
# from which the time per block is taken. The ratios compare the
# updates alone: the whole runs add Wine's start and end of a GUI process,
# which is not the tool's update.
#
# Usage: bench/wine_loop.sh [--pairs N]
# Needs the mingw build (cmake --preset mingw && cmake --build --preset mingw
# --target hidflash-demo hidflash-bench-minimal-loop), Wine and xvfb-run; the
# 32-bit Wine prefix is build/wine32, as for scripts/test-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=5
if [ "${1:-}" = --pairs ]; then pairs=$2; fi
root=$PWD
export WINEPREFIX=$root/build/wine32
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# WINE_LOOP_DEMO: another build of the demo to measure in its place.
demo=${WINE_LOOP_DEMO:-$root/build/mingw/src/platform/windows/hidflash-demo.exe}
minimal=$root/build/mingw/bench/hidflash-bench-minimal-loop.exe
for exe in "$demo" "$minimal"; do
  [ -f "$exe" ] || { echo "missing $exe: build the mingw preset first" >&2; exit 1; }
done

if [ "${1:-}" != --under-x ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --under-x "$pairs"
fi
pairs=$2
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  # Its server must be gone before the persistent one below starts.
  wineserver -w
fi
# One Wine server for all runs, so that none pays its start.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# There is no window manager on the virtual screen: Wine draws the frames
# itself (as for scripts/test-windows.sh). Otherwise it waits up to 2 s at
# every window's closing for a window manager to withdraw it, which would
# count in the demo's whole run.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
work=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
now() { date +%s.%N; }

spread() { sort -g | awk -v f="$1" '{v[NR] = $1} END {
  if (NR == 0) {print "-"; exit}
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf f " / " f " / " f, v[1], m, v[NR] }'; }

# A warm-up of each, not counted.
wine "$demo" --auto --log "$(winepath -w "$work/demo.log")" 2>/dev/null || true
wine "$minimal" --end-at-mark >/dev/null 2>&1 || true
wine "$minimal" --end-at-mark --msg-wait >/dev/null 2>&1 || true

: >"$work/rows"
for ((i = 0; i < pairs; ++i)); do
  t0=$(now)
  d_out=$(wine "$demo" --auto --log "$(winepath -w "$work/demo.log")" 2>&1 >/dev/null | tr -d '\r') ||
    { echo "demo run failed" >&2; continue; }
  t1=$(now)
  [ "$(tail -n 1 "$work/demo.log")" = "Прошивка успешно" ] || { echo "demo update failed" >&2; continue; }
  m_out=$(wine "$minimal" --end-at-mark 2>&1 >/dev/null | tr -d '\r')
  t2=$(now)
  s_out=$(wine "$minimal" --end-at-mark --sleep 2>&1 >/dev/null | tr -d '\r')
  t3=$(now)
  q_out=$(wine "$minimal" --end-at-mark --msg-wait 2>&1 >/dev/null | tr -d '\r')
  t4=$(now)
  m_upd=$(awk '/^UPDATE_MS/ {print $2}' <<<"$m_out")
  s_upd=$(awk '/^UPDATE_MS/ {print $2}' <<<"$s_out")
  d_upd=$(awk '/^UPDATE_MS/ {print $2}' <<<"$d_out")
  q_upd=$(awk '/^UPDATE_MS/ {print $2}' <<<"$q_out")
  echo "$t0 $t1 $t2 $t3 $m_upd $s_upd $d_upd $t4 $q_upd" >>"$work/rows"
  waits=$(sed -n 's/^waits: //p' <<<"$m_out")
done
[ -s "$work/rows" ] || { echo "no run completed" >&2; exit 1; }

col() { awk "{print $1}" "$work/rows"; }
echo "Runs: $(wc -l <"$work/rows") rounds (demo, minimal loop, with Sleep, with the message queue),"
echo "whole processes under Wine, seconds, min / median / max. The minimal loop's waits: ${waits:-?}."
echo
echo "| program | whole run | update alone | per block | demo ÷ this, update alone, pair by pair | demo ÷ this, whole run |"
echo "|---|---|---|---|---|---|"
echo "| hidflash-demo.exe --auto | $(col '$2 - $1' | spread %.2f) | $(col '$7 / 1000' | spread %.2f)" \
  "| $(col '$7 / 6656' | spread %.3f) ms | | |"
echo "| minimal loop, waitable timer | $(col '$3 - $2' | spread %.2f) | $(col '$5 / 1000' | spread %.2f)" \
  "| $(col '$5 / 6656' | spread %.3f) ms | $(col '$7 / $5' | spread %.3f) | $(col '($2 - $1) / ($3 - $2)' | spread %.3f) |"
echo "| minimal loop, waitable timer and message queue | $(col '$8 - $4' | spread %.2f) | $(col '$9 / 1000' | spread %.2f)" \
  "| $(col '$9 / 6656' | spread %.3f) ms | $(col '$7 / $9' | spread %.3f) | $(col '($2 - $1) / ($8 - $4)' | spread %.3f) |"
echo "| minimal loop, Sleep | $(col '$4 - $3' | spread %.2f) | $(col '$6 / 1000' | spread %.2f)" \
  "| $(col '$6 / 6656' | spread %.3f) ms | $(col '$7 / $6' | spread %.3f) | $(col '($2 - $1) / ($4 - $3)' | spread %.3f) |"
echo
echo "Floor: 6,656 x 1 ms = 6.66 s for the update alone."
