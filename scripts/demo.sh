#!/usr/bin/env bash
# The demo: installs what is missing, builds, and runs the tool's window
# against a simulated instrument. With a display it opens the window and a
# panel to plug, unplug and give faults to the instrument; without one it runs
# the demo's automatic run (--auto) on Qt's offscreen platform: presses the
# update button, waits for the end of the update, saves a screenshot and
# prints and writes the operator log. Exit status: the demo's.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target hidflash-demo

demo=build/dev/src/platform/linux/hidflash-demo
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$demo" "$@"
fi

shot="$PWD/build/dev/hidflash-demo.png"
log="$PWD/build/dev/hidflash-demo.log"
echo "No display: running the demo headless (one full update)."
status=0
"$demo" --auto --screenshot "$shot" --log "$log" "$@" || status=$?
echo "Screenshot of the window: $shot"
echo "Operator log: $log"
exit "$status"
