#!/bin/sh
# Replays a kept recording against the tool in virtual time.
#
#   sh replay.sh SCENARIO RECORDING.trace.gz           no difference (exit 0)
#   sh replay.sh SCENARIO RECORDING.trace.gz plant     one command byte of a
#       block write in the middle changed: the replay must stop at that line
#       and show the recorded line and the tool's side by side
set -u
scenario=$1
recording=$2
mode=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gzip -dc "$recording" >"$tmp/rec.trace" || { echo "cannot unpack $recording"; exit 1; }

if [ -z "$mode" ]; then
  "$scenario" --replay "$tmp/rec.trace" --quiet
  exit $?
fi

# The block write half-way through the recording: its command byte (the
# second) becomes another command's.
total=$(grep -c ' SET 00 00 ' "$tmp/rec.trace")
[ "$total" -gt 0 ] || { echo "no block write in $recording"; exit 1; }
line=$(grep -n ' SET 00 00 ' "$tmp/rec.trace" | sed -n "$((total / 2))p" | cut -d: -f1)
awk -v n="$line" 'NR == n { sub(/ SET 00 00 /, " SET 00 01 ") } { print }' \
  "$tmp/rec.trace" >"$tmp/planted.trace"
"$scenario" --replay "$tmp/planted.trace" --quiet >"$tmp/out" 2>&1
status=$?
cat "$tmp/out"
[ "$status" = 1 ] || { echo "expected the replay to diverge (exit 1), got $status"; exit 1; }
grep -q "^REPLAY diverged at line $line:" "$tmp/out" ||
  { echo "expected the divergence at line $line"; exit 1; }
grep -q "^  recorded: .* SET 00 01 " "$tmp/out" && grep -q "^  the tool: .* SET 00 00 " "$tmp/out" ||
  { echo "expected the recorded line and the tool's request side by side"; exit 1; }
echo "diverged at the planted line $line"
