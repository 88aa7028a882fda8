#!/usr/bin/env bash
# Instructions per block of the tool's own code, and the update's peak memory.
# Runs the scenario runner (a full update in virtual time) under callgrind and
# takes Timer2Timer's inclusive cost minus the simulated device's transfers,
# divided by the 6,656 blocks. Usage: bench/cpu_per_block.sh <build dir>
set -euo pipefail
build=${1:-build/release}
runner="$build/tools/hidflash-scenario"
out=$(mktemp -d)
valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$runner" --quiet >/dev/null 2>"$out/log"
total=$(grep -o 'refs: *[0-9,]*' "$out/log" | tr -dc '0-9')
# callgrind_annotate is run from the temporary directory: from a directory
# that holds the sources it strips that prefix from a function's own file
# name but not from its callers' view of it, and then prints two rows for the
# function, the one with the object name missing the calls made from code
# inlined from other files.
incl() { (cd "$out" && callgrind_annotate --inclusive=yes cg) 2>/dev/null | awk -v k="$1" 'index($0, k) && index($0, "[") && !found {gsub(",", "", $1); print $1; found = 1}'; }
t2=$(incl 'Tool::Timer2Timer()')
set_=$(incl 'Instrument::setFeature(')
get_=$(incl 'Instrument::getFeature(')
own=$(( (t2 - set_ - get_) / 6656 ))
rss=$(/usr/bin/time -f '%M' "$runner" --quiet 2>&1 >/dev/null | tail -1)
echo "instructions, whole run (poll, update, poll): $total"
echo "instructions per block, tool's own code: $own (Timer2Timer $t2 - device $((set_ + get_)), / 6656)"
echo "peak resident memory of the scenario runner through a full update: ${rss} KiB"
rm -rf "$out"
