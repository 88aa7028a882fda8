#!/usr/bin/env bash
# The whole benchmark suite: builds the release preset (and, where mingw-w64
# and Wine are installed, the Windows programs), then prints the tables.
#   bash bench/run.sh [--soak] [--runs N] [--idle-seconds N] [--pairs N]
#                     [--echo-latencies "0 1000 2000"] [--no-wine] [--realtime] [--kernel]
# --soak also runs the unplug soak (every block). --kernel also boots the
# kernel rig with its benchmarks (tests/kernel/run.sh --bench: the tool
# against a plain ioctl loop through uhid and USB, five interleaved rounds
# each, the tool's idle with the instrument attached and without; one to two
# hours more under TCG). The real-loop rows run N
# pairs each (demo and minimal loop, default 5): about 11 minutes for the
# status-0 rows and 45 for the echo rows at three latencies (--echo-latencies
# "0" keeps one echo row, 13 minutes). The Wine rows take about 6 minutes,
# the idle rows 3 x (N + 1) seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
soak=0
kernel=0
runs=10
idle=30
pairs=5
echo_latencies="0 1000 2000"
wine=1
realtime=()
while [ $# -gt 0 ]; do
  case $1 in
    --soak) soak=1 ;;
    --runs) runs=$2; shift ;;
    --idle-seconds) idle=$2; shift ;;
    --pairs) pairs=$2; shift ;;
    --echo-latencies) echo_latencies=$2; shift ;;
    --no-wine) wine=0 ;;
    --realtime) realtime=(--realtime) ;;
    --kernel) kernel=1 ;;
    *) echo "usage: bash bench/run.sh [--soak] [--runs N] [--idle-seconds N] [--pairs N] [--echo-latencies L] [--no-wine] [--realtime] [--kernel]" >&2; exit 2 ;;
  esac
  shift
done
if ! command -v i686-w64-mingw32-g++ >/dev/null || ! command -v wine >/dev/null; then wine=0; fi
build=build/release
cmake --preset release >/dev/null
# Only what the tables run (the tests are not needed here).
cmake --build --preset release --target hidflash hidflash-demo hidflash-scenario hidflash-soak \
  hidflash-bench-update-virtual hidflash-bench-process hidflash-bench-sleep \
  hidflash-bench-minimal-loop >/dev/null
if [ "$wine" = 1 ]; then
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw --target hidflash-demo hidflash-bench-minimal-loop >/dev/null
fi
demo=$build/src/platform/linux/hidflash-demo
hidflash=$build/src/platform/linux/hidflash

# The build every table measures: the commit, marked when the tree differs
# from it.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then commit="$commit+changes"; fi
# A table's heading, then the commit and the time it starts, so that a table
# copied on its own still says which build it measured and when.
table() {
  echo
  echo "## $1"
  echo "commit $commit, $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "# hidflash benchmarks, commit $commit, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(lscpu | awk -F': *' '/^Model name:/ && !found {print $2; found = 1}'), $(nproc) cores; $(uname -sr)"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
table "Update time in virtual time (the tool's sequence alone)"
"$build/bench/hidflash-bench-update-virtual"
table "CPU per block and peak memory"
bash bench/cpu_per_block.sh "$build"
shot=$(mktemp --suffix=.png)
rss=$(QT_QPA_PLATFORM=offscreen /usr/bin/time -f 'PEAK_KIB %M' "$demo" --auto --screenshot "$shot" 2>&1 >/dev/null | awk '/^PEAK_KIB/ {print $2}')
rm -f "$shot"
echo "peak resident memory of hidflash-demo (Qt window, offscreen) through a full update: ${rss} KiB"
table "What a timed wait really takes on this machine"
"$build/bench/hidflash-bench-sleep"
table "Update through the real Qt event loop (offscreen) against the minimal loop"
bash bench/real_loop.sh "$build" --pairs "$pairs" --echo-latencies "$echo_latencies" "${realtime[@]}"
table "The same through the product's hidraw back end (hidflash-demo --hidraw) against the minimal loop"
bash bench/real_loop.sh "$build" --pairs "$pairs" --styles status0 --latencies "0 1000" --hidraw "${realtime[@]}"
if [ "$wine" = 1 ]; then
  table "Windows build under Wine against the minimal Win32 loop"
  bash bench/wine_loop.sh --pairs "$pairs"
fi
table "Idle cost (CPU time per minute, ${idle} s measured after 1 s of settling)"
echo "| process | instrument | CPU per minute |"
echo "|---|---|---|"
per_min() { awk '{for (i = 1; i < NF; ++i) if ($i == "PER_MINUTE_MS") printf "%.1f ms", $(i + 1)}'; }
echo "| hidflash-demo (polls every 500 ms) | one, simulated | $(QT_QPA_PLATFORM=offscreen "$demo" --idle-seconds "$idle" | per_min) |"
echo "| hidflash-demo --hidraw (the product's hidraw back end) | one, simulated behind it | $(QT_QPA_PLATFORM=offscreen "$demo" --idle-seconds "$idle" --hidraw | per_min) |"
echo "| hidflash-demo | none | $(QT_QPA_PLATFORM=offscreen "$demo" --idle-seconds "$idle" --unplugged | per_min) |"
echo "| hidflash (udev monitor, hidraw; threads' schedstat, ns) | none | $("$build/bench/hidflash-bench-process" idle "$hidflash" "$idle" | per_min) |"
table "Start-up"
"$build/bench/hidflash-bench-process" startup "$demo" "$hidflash" "$runs"
if [ ${#realtime[@]} -gt 0 ]; then
  echo
  echo "the same under chrt -f 1:"
  chrt -f 1 "$build/bench/hidflash-bench-process" startup "$demo" "$hidflash" "$runs"
fi
if [ "$soak" = 1 ]; then
  table "Soak: unplug at every block, then a second update"
  start=$(date +%s.%N)
  "$build/bench/hidflash-soak"
  echo "wall time: $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f s", e - s}')"
fi
if [ "$kernel" = 1 ]; then
  table "Through a real kernel (QEMU TCG): the tool against the plain ioctl loop, idle in the guest"
  bash tests/kernel/run.sh --bench "$build" | sed -n '/^bench/,$p'
fi
echo
echo "load average at the end: $(cut -d" " -f1-3 /proc/loadavg)"
