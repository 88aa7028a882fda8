#!/usr/bin/env bash
# Cross-builds the Windows executables with mingw-w64 and runs them under
# Wine on a virtual X server:
#  * hidflash.exe is one file that needs nothing but system DLLs;
#  * tests/windows/services_test.exe checks the timer rules on both kinds of
#    timer, the nested loop of a message box and blocking waits;
#  * tests/windows/hid_controller_test.exe runs the HID controller (event
#    order, device-change broadcasts, readers, feature buffers) over a
#    scripted HID layer;
#  * tests/windows/desktop_test.exe checks the sleep request and the taskbar
#    progress through seams that record SetThreadExecutionState and the
#    ITaskbarList3 calls;
#  * tests/windows/window_test.exe drives the real hidflash.exe: its window and
#    texts with no instrument, the refusal of a second copy, the error box of a
#    service button, closing with exit code 0, a copy in another folder;
#  * hidflash-demo.exe --auto runs a whole update through the Win32 window,
#    timers and boxes against the simulated instrument, once plainly and once
#    with the "write error" box left open while the blocks are written.
#
#   bash scripts/test-windows.sh               build and test
#   bash scripts/test-windows.sh --screenshot  build, then write
#                                              docs/screenshot-windows.png
#
# The Wine prefix lives in build/wine and is reused (its first creation takes
# a while).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/mingw/src/platform/windows
tests=$root/build/mingw/tests/windows
logs=$root/build/wine-logs

export WINEPREFIX=$root/build/wine
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Runs under the virtual X server (re-entered through xvfb-run below).
under_x() {
  local mode=$1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix in $WINEPREFIX"
    wineboot -i >"$logs/wineboot.log" 2>&1 || true
  fi
  # There is no window manager on the virtual screen: Wine draws the frames
  # and captions itself.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
  local status=0
  if [ "$mode" = screenshot ]; then
    screenshot || status=$?
  else
    run_tests || status=$?
  fi
  wineserver -k >/dev/null 2>&1 || true
  return "$status"
}

passed=0
failed=0
step() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
  fi
}

window_test() {
  timeout 600 wine "$tests/window_test.exe" "$(winepath -w "$bin/hidflash.exe")" \
    2>"$logs/window_test.err" | tee "$logs/window_test.log"
  return "${PIPESTATUS[0]}"
}

# A Win32 test program that needs no argument.
test_program() {
  local name=$1
  timeout 300 wine "$tests/$name.exe" 2>"$logs/$name.err" | tee "$logs/$name.log"
  return "${PIPESTATUS[0]}"
}

# hidflash-demo.exe --auto [extra options]: exit 0 and a log that ends with
# the success line.
demo_update() {
  local name=$1
  shift
  local log=$logs/demo-$name.log
  rm -f "$log"
  local code=0
  timeout 600 wine "$bin/hidflash-demo.exe" --auto --log "$(winepath -w "$log")" "$@" \
    2>"$logs/demo-$name.err" || code=$?
  if [ "$code" -ne 0 ]; then
    echo "hidflash-demo.exe $* exited with $code; its log:"
    cat "$log" 2>/dev/null || true
    return 1
  fi
  [ "$(tail -n 1 "$log")" = "Прошивка успешно" ]
}

run_tests() {
  step "timers, boxes and waits (services_test.exe)" test_program services_test
  step "HID controller over a scripted HID layer (hid_controller_test.exe)" \
    test_program hid_controller_test
  step "sleep request and taskbar progress (desktop_test.exe)" test_program desktop_test
  step "window, texts, second copy, error box, exit code (window_test.exe)" window_test
  step "full update through the Win32 window (hidflash-demo.exe --auto)" demo_update plain
  step "update goes on behind an open write-error box" demo_update box --write-error-box
  echo "wine: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

screenshot() {
  local log=$logs/demo-screenshot.log
  wine "$bin/hidflash-demo.exe" --auto --log "$(winepath -w "$log")" 2>/dev/null &
  local demo=$!
  # Mid-update: the instrument announced, the log started, the bar moving.
  sleep 9
  import -window root "$logs/screen.png"
  wait "$demo" || true
  convert "$logs/screen.png" -trim +repage "$root/docs/screenshot-windows.png"
  echo "Wrote docs/screenshot-windows.png"
}

if [ "${1:-}" = --under-x ]; then
  under_x "$2"
  exit $?
fi

mode=test
if [ "${1:-}" = --screenshot ]; then
  mode=screenshot
  bash scripts/install-deps.sh imagemagick
fi

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(nproc)"
mkdir -p "$logs"

# One file: nothing but DLLs that every Windows has.
allowed='^(KERNEL32|USER32|GDI32|COMCTL32|WINMM|msvcrt|SHELL32|ADVAPI32|ole32)\.dll$'
for exe in "$bin/hidflash.exe" "$bin/hidflash-demo.exe"; do
  x86_64-w64-mingw32-objdump -p "$exe" >"$logs/objdump.txt"
  grep -q 'Subsystem.*(Windows GUI)' "$logs/objdump.txt" || {
    echo "$exe is not a GUI program"
    exit 1
  }
  while read -r dll; do
    if ! [[ $dll =~ $allowed ]]; then
      echo "$exe imports $dll, which is not a system DLL"
      exit 1
    fi
  done < <(sed -n 's/^\s*DLL Name: //p' "$logs/objdump.txt")
done

set +e
xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --under-x "$mode"
status=$?
set -e
exit "$status"
