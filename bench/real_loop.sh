#!/usr/bin/env bash
# A full 6,656-block update through the real Qt event loop (offscreen): the
# demo presses B1 against the simulated instrument, which sleeps the given
# latency before each transfer, and reports the time from the press to the
# completion. The floor comes from the same parameters:
#   6,656 x (2 transfers x latency + 10 ms wait of an echoing instrument
#            + the 1 ms timer interval between blocks)
# The machine floor puts in place of each wait what a sleep of that length
# really takes here (hidflash-bench-sleep, 1 ns timer slack): the kernel's
# wake-up latency, which no program removes.
# Usage: bench/real_loop.sh <build dir> [latencies in us...]
# The echo rows take 75-100 s each.
set -euo pipefail
build=${1:-build/release}
shift || true
latencies=("$@")
[ ${#latencies[@]} -gt 0 ] || latencies=(0 1000 2000)
demo="$build/src/platform/linux/hidflash-demo"
sleeps=$("$build/bench/hidflash-bench-sleep")
real_wait() { awk -F'|' -v want="$1 ms" '$2 ~ "^ *"want" *$" {gsub(/[ a-z]/, "", $4); print $4}' <<<"$sleeps"; }
w1=$(real_wait 1)
w2=$(real_wait 2)
w10=$(real_wait 10)
shot=$(mktemp --suffix=.png)
trap 'rm -f "$shot"' EXIT
echo "| reply style | latency/transfer | update (real loop) | floor | ratio | machine floor | ratio to machine floor |"
echo "|---|---|---|---|---|---|---|"
for style in status0 echo; do
  for us in "${latencies[@]}"; do
    args=(--headless --latency-us "$us" --screenshot "$shot" --limit 600)
    wait_ms=0
    if [ "$style" = echo ]; then args+=(--echo); wait_ms=10; fi
    ms=$(QT_QPA_PLATFORM=offscreen "$demo" "${args[@]}" 2>&1 >/dev/null | awk '/^UPDATE_MS/ {print $2}')
    if [ -z "$ms" ]; then
      echo "| $style | $((us / 1000)) ms | update failed | | | | |"
      continue
    fi
    case $us in 0) wl=0 ;; 1000) wl=$w1 ;; 2000) wl=$w2 ;; *) wl=$(awk -v u="$us" 'BEGIN {print u / 1000}') ;; esac
    we=0
    [ "$wait_ms" = 0 ] || we=$w10
    awk -v ms="$ms" -v us="$us" -v w="$wait_ms" -v s="$style" -v wl="$wl" -v we="$we" -v w1="$w1" 'BEGIN {
      floor = 6656 * (2 * us / 1000 + w + 1);
      mfloor = 6656 * (2 * wl + we + w1);
      printf "| %s | %g ms | %.2f s | %.2f s | %.3f | %.2f s | %.3f |\n",
             (s == "echo" ? "echo" : "status 0"), us / 1000, ms / 1000, floor / 1000, ms / floor,
             mfloor / 1000, ms / mfloor }'
  done
done
