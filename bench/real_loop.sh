#!/usr/bin/env bash
# A full 6,656-block update through the real Qt event loop (the demo,
# offscreen) against its yardstick, the same update with plain sleeps and no
# toolkit (hidflash-bench-minimal-loop), run in pairs, one after the other:
# demo, minimal loop, demo, minimal loop, ... so that a change in the
# machine's speed during the run falls on both sides of a pair alike. Each
# prints UPDATE_MS, the time from the B1 press to the completion's log line;
# the ratio demo / minimal loop is taken pair by pair.
#
# The simulated instrument sleeps the given latency before each transfer.
# The floor is the protocol's:
#   6,656 x (2 transfers x latency + 10 ms wait of an echoing instrument
#            + the 1 ms timer interval between blocks)
#
# Usage: bench/real_loop.sh <build dir> [--pairs N] [--styles "status0 echo"] [--hidraw]
#                           [--latencies "0 1000 2000"] [--echo-latencies "0"]
# --echo-latencies picks the echo rows' latencies apart (they take 75-100 s
# a run); by default both styles take --latencies. --realtime runs both
# programs under the real-time FIFO policy (chrt -f 1, needs root): on a
# machine shared with other work their wake-ups then wait for no one else's
# time slice, which takes most of the other work's noise out of the figures.
# --hidraw runs the demo with the instrument behind the product's own hidraw
# back end (hidflash-demo --hidraw: the controller, its devices and their
# transfers on the worker thread, as the real hidflash drives an instrument).
set -euo pipefail
build=${1:-build/release}
shift || true
pairs=5
styles="status0 echo"
latencies="0 1000 2000"
echo_latencies=""
rt=()
demo_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --pairs) pairs=$2; shift ;;
    --styles) styles=$2; shift ;;
    --latencies) latencies=$2; shift ;;
    --echo-latencies) echo_latencies=$2; shift ;;
    --realtime) rt=(chrt -f 1) ;;
    --hidraw) demo_args=(--hidraw) ;;
    *) echo "usage: bench/real_loop.sh BUILD [--pairs N] [--styles S] [--latencies L] [--echo-latencies L] [--realtime] [--hidraw]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$echo_latencies" ] || echo_latencies=$latencies
demo="$build/src/platform/linux/hidflash-demo"
minimal="$build/bench/hidflash-bench-minimal-loop"
shot=$(mktemp --suffix=.png)
trap 'rm -f "$shot"' EXIT

update_ms() { "${rt[@]}" "$@" 2>&1 >/dev/null | awk '/^UPDATE_MS/ {print $2}'; }
# min / median / max of the numbers on standard input
spread() { sort -g | awk -v f="$1" '{v[NR] = $1} END {
  if (NR == 0) {print "-"; exit}
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf f " / " f " / " f, v[1], m, v[NR] }'; }

echo "Pairs per row: $pairs (demo${demo_args:+ through its hidraw back end}, then minimal loop)${rt:+, both under chrt -f 1}. Times in seconds, min / median / max."
echo
echo "| reply style | latency/transfer | floor | demo | minimal loop | demo ÷ minimal loop | minimal loop ÷ floor |"
echo "|---|---|---|---|---|---|---|"
for style in $styles; do
  row_latencies=$latencies
  [ "$style" = echo ] && row_latencies=$echo_latencies
  for us in $row_latencies; do
    args=(--latency-us "$us")
    wait_ms=0
    if [ "$style" = echo ]; then args+=(--echo); wait_ms=10; fi
    demo_ms=()
    minimal_ms=()
    ratios=()
    for ((i = 0; i < pairs; ++i)); do
      d=$(update_ms env QT_QPA_PLATFORM=offscreen "$demo" --auto --screenshot "$shot" --limit 600 "${demo_args[@]}" "${args[@]}")
      m=$(update_ms "$minimal" "${args[@]}")
      if [ -z "$d" ] || [ -z "$m" ]; then continue; fi
      demo_ms+=("$d")
      minimal_ms+=("$m")
      ratios+=("$(awk -v d="$d" -v m="$m" 'BEGIN {printf "%.4f", d / m}')")
    done
    label="status 0"
    [ "$style" = echo ] && label=echo
    if [ ${#ratios[@]} -eq 0 ]; then
      echo "| $label | $((us / 1000)) ms | | update failed | | | |"
      continue
    fi
    floor=$(awk -v us="$us" -v w="$wait_ms" 'BEGIN {printf "%.2f", 6656 * (2 * us / 1000 + w + 1) / 1000}')
    floor_ms=$(awk -v f="$floor" 'BEGIN {print f * 1000}')
    echo "| $label | $((us / 1000)) ms | $floor s" \
      "| $(printf '%s\n' "${demo_ms[@]}" | awk '{print $1 / 1000}' | spread %.2f)" \
      "| $(printf '%s\n' "${minimal_ms[@]}" | awk '{print $1 / 1000}' | spread %.2f)" \
      "| $(printf '%s\n' "${ratios[@]}" | spread %.3f)" \
      "| $(printf '%s\n' "${minimal_ms[@]}" | awk -v f="$floor_ms" '{print $1 / f}' | spread %.3f) |"
  done
done
