#!/usr/bin/env bash
# The whole benchmark suite: builds the release preset, then prints the tables.
#   bash bench/run.sh [--soak] [--runs N] [--idle-seconds N]
# --soak also runs the unplug soak (every block). The real-loop update rows
# take about 7 minutes in all, the idle rows 3 x (N + 1) seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
soak=0
runs=10
idle=30
while [ $# -gt 0 ]; do
  case $1 in
    --soak) soak=1 ;;
    --runs) runs=$2; shift ;;
    --idle-seconds) idle=$2; shift ;;
    *) echo "usage: bash bench/run.sh [--soak] [--runs N] [--idle-seconds N]" >&2; exit 2 ;;
  esac
  shift
done
build=build/release
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
demo=$build/src/platform/linux/hidflash-demo
hidflash=$build/src/platform/linux/hidflash

echo "# hidflash benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores; $(uname -sr)"
echo
echo "## Update time in virtual time (the tool's sequence alone)"
"$build/bench/hidflash-bench-update-virtual"
echo
echo "## CPU per block and peak memory"
bash bench/cpu_per_block.sh "$build"
shot=$(mktemp --suffix=.png)
rss=$(QT_QPA_PLATFORM=offscreen /usr/bin/time -f 'PEAK_KIB %M' "$demo" --headless --screenshot "$shot" 2>&1 >/dev/null | awk '/^PEAK_KIB/ {print $2}')
rm -f "$shot"
echo "peak resident memory of hidflash-demo (Qt window, offscreen) through a full update: ${rss} KiB"
echo
echo "## What a timed wait really takes on this machine"
"$build/bench/hidflash-bench-sleep"
echo
echo "## Update through the real Qt event loop (offscreen)"
bash bench/real_loop.sh "$build"
echo
echo "## Idle cost (CPU time per minute, ${idle} s measured after 1 s of settling)"
echo "| process | instrument | CPU per minute |"
echo "|---|---|---|"
per_min() { awk '{for (i = 1; i < NF; ++i) if ($i == "PER_MINUTE_MS") printf "%.1f ms", $(i + 1)}'; }
echo "| hidflash-demo (polls every 500 ms) | one, simulated | $(QT_QPA_PLATFORM=offscreen "$demo" --idle-seconds "$idle" | per_min) |"
echo "| hidflash-demo | none | $(QT_QPA_PLATFORM=offscreen "$demo" --idle-seconds "$idle" --unplugged | per_min) |"
echo "| hidflash (udev monitor, hidapi) | none | $("$build/bench/hidflash-bench-process" idle "$hidflash" "$idle" | per_min) |"
echo
echo "## Start-up"
"$build/bench/hidflash-bench-process" startup "$demo" "$hidflash" "$runs"
if [ "$soak" = 1 ]; then
  echo
  echo "## Soak: unplug at every block, then a second update"
  start=$(date +%s.%N)
  "$build/bench/hidflash-soak"
  echo "wall time: $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f s", e - s}')"
fi
