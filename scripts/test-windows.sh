#!/usr/bin/env bash
# Cross-builds the Windows executables for 32-bit x86 with mingw-w64 (one
# executable for Windows 7 SP1 to 11, 32-bit and 64-bit) and runs them under
# 32-bit Wine on a virtual X server, with Wine's Windows version set to 10 and
# then to 7:
#  * hidflash.exe and hidflash-demo.exe are GUI programs for x86 (their
#    manifest too) that import only DLLs Windows always maps from its system
#    folder, and from those only functions Windows 7 has
#    (tests/windows/windows7-imports.txt); built for ASLR and DEP, with stack
#    canaries and the checked string functions, libssp linked in;
#  * tests/windows/services_test.exe checks the timer rules on both kinds of
#    timer, the nested loop of a message box and blocking waits;
#  * tests/windows/hid_controller_test.exe runs the HID controller (event
#    order, device-change broadcasts, readers, feature buffers) over a
#    scripted HID layer;
#  * tests/windows/desktop_test.exe checks the sleep request and the taskbar
#    progress through seams that record SetThreadExecutionState and the
#    ITaskbarList3 calls;
#  * tests/windows/window_test.exe drives the real hidflash.exe: its window and
#    texts with no instrument, the companion programs it ends and the ones it
#    leaves, the refusal of a second copy, the error box of a service button,
#    closing with exit code 0, a copy in another folder; then, with the system
#    set to 144 dpi, the same layout scaled by 1.5;
#  * tests/windows/dpi_test.exe moves the window between DPIs in process;
#  * copies of both executables run beside DLLs planted under the names of
#    the system DLLs they use, with Wine told to prefer such DLLs: none of
#    them may be loaded;
#  * hidflash.exe with HIDFLASH_RECORD records its session (no instrument),
#    and the recording replays with hidflash-scenario --replay;
#  * hidflash-demo.exe --auto runs a whole update through the Win32 window,
#    timers and boxes against the simulated instrument, once plainly and once
#    with the "write error" box left open while the blocks are written;
#  * tests/windows/demo_test.exe drives hidflash-demo.exe as its operator:
#    F5 unplugs the instrument in the middle of an update and plugs it back,
#    and --write-error-box opens its box at the operator's own press.
# All of it runs as Windows 10; the executables' own runs (window_test.exe
# and the plain demo update) run again as Windows 7.
#
#   bash scripts/test-windows.sh               build and test
#   bash scripts/test-windows.sh --screenshot  build, then write
#                                              docs/screenshot-windows.png
#
# The 32-bit Wine prefix lives in build/wine32 and is reused (its first
# creation takes about a minute).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/mingw/src/platform/windows
tests=$root/build/mingw/tests/windows
logs=$root/build/wine-logs

export WINEPREFIX=$root/build/wine32
export WINEARCH=win32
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
  # 96 dpi, whatever an interrupted run left.
  set_dpi ''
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

# The system's DPI as Wine 8 reads it (HKCU\Control Panel\Desktop, LogPixels);
# '' for the default of 96.
set_dpi() {
  if [ -n "$1" ]; then
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  else
    wine reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1 || true
  fi
}

# The real window on a system set to 144 dpi: 851 x 254, everything at 1.5
# times its place.
window_at_144_dpi() {
  set_dpi 144
  timeout 300 wine "$tests/window_test.exe" "$(winepath -w "$bin/hidflash.exe")" --dpi 144 \
    2>"$logs/window_test-144.err" | tee "$logs/window_test-144.log"
  local code=${PIPESTATUS[0]}
  set_dpi ''
  return "$code"
}

# DLLs that the tool loads, or that those load by name, none of which is a
# KnownDLL: a copy of any of them beside the executable must never be loaded.
# (Not msimg32: Wine's own uxtheme delay-loads it, and Wine 8 resolves delay
# loads through the old search order, ignoring SetDefaultDllDirectories;
# Windows applies it to delay loads as well.)
planted_dlls="winmm comctl32 uxtheme hid setupapi"

planted_dll_test() {
  local dir=$root/build/wine-planted
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$bin/hidflash.exe" "$bin/hidflash-demo.exe" "$dir/"
  for dll in $planted_dlls; do cp "$tests/planted.dll" "$dir/$dll.dll"; done
  # Native (a file found on the search path) before Wine's own.
  local overrides
  overrides="mscoree,mshtml=;$(echo "$planted_dlls" | tr ' ' ',')=n,b"
  local code=0
  WINEDLLOVERRIDES=$overrides timeout 300 wine "$tests/window_test.exe" \
    "$(winepath -w "$dir/hidflash.exe")" --dpi 96 >"$logs/planted.log" 2>&1 || code=1
  local log=$dir/demo.log
  WINEDLLOVERRIDES=$overrides timeout 600 wine "$dir/hidflash-demo.exe" --auto \
    --log "$(winepath -w "$log")" >>"$logs/planted.log" 2>&1 || code=1
  [ "$code" -eq 0 ] || echo "the copies beside the planted DLLs did not run through; see $logs/planted.log"
  local loaded
  loaded=$(cd "$dir" && ls -- *.loaded 2>/dev/null || true)
  if [ -n "$loaded" ]; then
    echo "planted DLLs were loaded: $loaded"
    code=1
  fi
  return "$code"
}

window_test() {
  local name=window_test${1:-}
  timeout 600 wine "$tests/window_test.exe" "$(winepath -w "$bin/hidflash.exe")" \
    2>"$logs/$name.err" | tee "$logs/$name.log"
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

demo_test() {
  timeout 300 wine "$tests/demo_test.exe" "$(winepath -w "$bin/hidflash-demo.exe")" \
    2>"$logs/demo_test.err" | tee "$logs/demo_test.log"
  return "${PIPESTATUS[0]}"
}

# hidflash.exe with HIDFLASH_RECORD and no instrument: the recording names
# the version and Windows, has the start-up pass and the poll's status line,
# and replays against the tool. (The tool is ended by force, as a crash ends
# it: the recording has no END, and the replay says so.)
recording_test() {
  local rec=$logs/session.trace
  rm -f "$rec"
  HIDFLASH_RECORD=$(winepath -w "$rec") wine "$bin/hidflash.exe" 2>"$logs/recording.err" &
  local tool=$!
  local waited=0 labels
  while labels=$(grep -c ' LABEL1 ' "$rec" 2>/dev/null); [ "${labels:-0}" -lt 2 ]; do
    sleep 1
    waited=$((waited + 1))
    [ "$waited" -lt 120 ] || break
  done
  wine taskkill /f /im hidflash.exe >/dev/null 2>&1 || true
  timeout 60 tail --pid="$tool" -f /dev/null || kill "$tool" 2>/dev/null || true
  cp "$rec" "$logs/recording.log" 2>/dev/null || true
  local first
  first=$(head -n 1 "$rec" 2>/dev/null || true)
  if ! grep -q '^# hidflash recording 1, hidflash [0-9.]*, windows [0-9]' <<<"$first" ||
    ! grep -q ' CHANGE$' "$rec" || ! grep -q ' LABEL1 ' "$rec"; then
    echo "the recording is not what it should be:"
    head -n 20 "$rec" 2>/dev/null
    return 1
  fi
  local scenario=$root/build/dev/tools/hidflash-scenario
  [ -x "$scenario" ] || return 0
  "$scenario" --replay "$rec" --quiet
}

# Wine's Windows version for this prefix (what the version functions report,
# and what Wine's own DLLs act as): win7 or win10.
set_windows_version() {
  wine reg add 'HKCU\Software\Wine' /v Version /d "$1" /f >/dev/null 2>&1
}

# The version Wine now reports, as "ver" prints it, is the one asked for.
windows_version_is() {
  local seen
  seen=$(wine cmd /c ver 2>/dev/null | tr -d '\r' | sed -n 's/^Microsoft Windows \([0-9]*\.[0-9]*\)\..*/\1/p')
  [ "$seen" = "$1" ] || {
    echo "  Wine reports Windows ${seen:-nothing}, not $1"
    return 1
  }
}

run_tests() {
  set_windows_version win10
  step "Wine set to Windows 10 (10.0)" windows_version_is 10.0
  step "timers, boxes and waits (services_test.exe)" test_program services_test
  step "HID controller over a scripted HID layer (hid_controller_test.exe)" \
    test_program hid_controller_test
  step "sleep request and taskbar progress (desktop_test.exe)" test_program desktop_test
  step "window, texts, second copy, error box, exit code (window_test.exe)" window_test
  step "the window at 144 dpi: 851x254, the layout scaled by 1.5" window_at_144_dpi
  step "the window moved between DPIs (dpi_test.exe)" test_program dpi_test
  step "no DLL planted beside the executables is loaded" planted_dll_test
  step "a session recorded with HIDFLASH_RECORD, replayed" recording_test
  step "full update through the Win32 window (hidflash-demo.exe --auto)" demo_update plain
  step "no block behind an open write-error box; a second press completes" demo_update box --write-error-box
  step "the demo's keys and box as its operator meets them (demo_test.exe)" demo_test
  set_windows_version win7
  step "Wine set to Windows 7 (6.1)" windows_version_is 6.1
  step "Windows 7: window, texts, second copy, error box, exit code (window_test.exe)" \
    window_test -win7
  step "Windows 7: full update through the Win32 window (hidflash-demo.exe --auto)" \
    demo_update plain-win7
  set_windows_version win10
  echo "wine: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

screenshot() {
  local log=$logs/demo-screenshot.log
  wine "$bin/hidflash-demo.exe" --auto --log "$(winepath -w "$log")" 2>/dev/null &
  local demo=$!
  # Mid-update: the instrument announced, the log started, the bar moving.
  local waited=0
  until xwininfo -root -tree 2>/dev/null | grep '"Прошивка' >/dev/null; do
    sleep 1
    waited=$((waited + 1))
    [ "$waited" -lt 120 ] || break
  done
  sleep 5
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

# Windows looks for an imported DLL beside the executable first, before its
# system folder, unless the DLL is a KnownDLL (HKLM\System\CurrentControlSet\
# Control\Session Manager\KnownDLLs): those are always mapped from the system
# folder. The list below holds the KnownDLLs that Windows 7, 8, 8.1, 10 and 11
# all have. Not in it, though system DLLs: COMCTL32 (a side-by-side assembly),
# WINMM, VERSION, UXTHEME, HID, CFGMGR32, SHCORE (Windows 8.1 and later only),
# COMBASE (8 and later), the api-ms-win-* sets and ucrtbase.
known_dlls='ADVAPI32|CLBCATQ|COMDLG32|DIFXAPI|GDI32|IMAGEHLP|IMM32|KERNEL32|MSCTF|MSVCRT'
known_dlls+='|NORMALIZ|NSI|OLE32|OLEAUT32|PSAPI|RPCRT4|SECHOST|SETUPAPI|SHELL32|SHLWAPI'
known_dlls+='|USER32|WLDAP32|WS2_32'

# A 32-bit x86 GUI program that imports KnownDLLs only, with relocations and
# the ASLR and DEP flags, whose manifest names the same architecture (Windows
# refuses to start a program whose manifest names another).
pe_check() {
  local exe=$1
  local dump=$logs/objdump-$(basename "$exe").txt
  i686-w64-mingw32-objdump -p "$exe" >"$dump"
  local ok=0
  grep -q 'Subsystem.*(Windows GUI)' "$dump" || {
    echo "  not a GUI program"
    ok=1
  }
  grep -q '^Magic.*(PE32)$' "$dump" && grep -q 'file format pei-i386' "$dump" || {
    echo "  not a 32-bit x86 executable"
    ok=1
  }
  local arch
  arch=$(strings -a "$exe" | sed -n 's/.*name="hidflash".*processorArchitecture="\([^"]*\)".*/\1/p')
  [ "$arch" = x86 ] || {
    echo "  the manifest names processor architecture '${arch}', not x86"
    ok=1
  }
  local dll
  while read -r dll; do
    if ! [[ ${dll^^} =~ ^($known_dlls)\.DLL$ ]]; then
      echo "  imports $dll, which Windows may load from beside the executable"
      ok=1
    fi
  done < <(sed -n 's/^\s*DLL Name: //p' "$dump")
  local flag
  for flag in DYNAMIC_BASE NX_COMPAT; do
    sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' "$dump" | grep -w "$flag" >/dev/null || {
      echo "  DllCharacteristics lacks $flag"
      ok=1
    }
  done
  if grep -q 'relocations stripped' "$dump" ||
    ! i686-w64-mingw32-objdump -h "$exe" | grep '\.reloc' >/dev/null; then
    echo "  no relocations: the image cannot be moved"
    ok=1
  fi
  return "$ok"
}

# Every imported function is one Windows 7 has (the list holds each with its
# oldest client, from the API documentation).
windows7_imports() {
  local exe=$1
  local list=$root/tests/windows/windows7-imports.txt
  local ok=0 dll fn client
  while read -r dll fn; do
    client=$(awk -v d="$dll" -v f="$fn" '$1 == d && $2 == f {print $3}' "$list")
    case "$client" in
      2000 | xp | vista | 7 | crt) ;;
      '')
        echo "  imports $dll $fn, which is not in tests/windows/windows7-imports.txt"
        ok=1
        ;;
      *)
        echo "  imports $dll $fn, which needs Windows $client: look it up at run time"
        ok=1
        ;;
    esac
  done < <(i686-w64-mingw32-objdump -p "$exe" | awk '
    /^\tDLL Name:/ { dll = toupper($3); sub(/\.DLL$/, "", dll); next }
    /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { print dll, $3 }')
  return "$ok"
}

# Stack canaries and the checked string functions: every library the
# executables are linked from calls the canary check, the Win32 front end
# calls a checked copy, and libssp, which serves both, is linked in (its
# messages are in the executable; no libssp DLL is imported).
hardening_check() {
  local ok=0 lib syms
  for lib in "$root"/build/mingw/src/libhidflash_core.a "$root"/build/mingw/src/libhidflash_sim.a \
    "$bin"/libhidflash_win.a; do
    syms=$(i686-w64-mingw32-nm "$lib" 2>/dev/null | awk '$1 == "U" {print $2}' | sort -u)
    [[ $'\n'$syms$'\n' == *$'\n'___stack_chk_fail$'\n'* ]] || {
      echo "  $(basename "$lib") has no stack canaries"
      ok=1
    }
    if [ "$(basename "$lib")" = libhidflash_win.a ] && ! [[ $syms == *___memcpy_chk* ]]; then
      echo "  $(basename "$lib") calls no checked string function (_FORTIFY_SOURCE)"
      ok=1
    fi
  done
  local exe text
  for exe in "$bin/hidflash.exe" "$bin/hidflash-demo.exe"; do
    text=$(strings -a "$exe")
    [[ $text == *"stack smashing detected"* && $text == *"buffer overflow detected"* ]] || {
      echo "  $(basename "$exe") has no libssp linked in"
      ok=1
    }
  done
  return "$ok"
}

for exe in "$bin/hidflash.exe" "$bin/hidflash-demo.exe"; do
  step "$(basename "$exe"): x86 GUI, KnownDLL imports only, ASLR/DEP, x86 manifest" pe_check "$exe"
  step "$(basename "$exe"): imports only functions Windows 7 has" windows7_imports "$exe"
done
step "stack protection and checked string functions, libssp linked in" hardening_check
pe_failed=$failed

set +e
# Room for the window at 200 %.
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --under-x "$mode"
status=$?
set -e
if [ "$pe_failed" -ne 0 ]; then
  echo "executables: $pe_failed failed"
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
