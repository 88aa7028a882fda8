#!/usr/bin/env bash
# Plants one mutant (a small patch against this tree) in a scratch copy
# outside the repository, builds the copy and runs the tests against it.
# The repository itself is never changed. See tests/README.md.
#
#   bash tests/mutate.sh MUTANT.patch [CTEST_REGEX]     core or Linux mutant:
#                                                       dev build, ctest
#                                                       (MUT_TARGETS limits
#                                                       what is built)
#   bash tests/mutate.sh --windows MUTANT.patch         Windows mutant: the
#                                                       mingw build, the Win32
#                                                       test programs under Wine
#
# Prints one line: CAUGHT, SURVIVED, or INVALID (the patch does not apply or
# the mutant does not build), and exits 0 for CAUGHT, 1 for SURVIVED, 2 for
# INVALID. The scratch copy ($MUT_DIR, default /tmp/hidflash-mutant) keeps its
# build directory between runs, so each mutant rebuilds only what it touches.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi
patch_file=$(realpath "${1:?usage: tests/mutate.sh [--windows] MUTANT.patch [CTEST_REGEX]}")
regex=${2:-}
scratch=${MUT_DIR:-/tmp/hidflash-mutant}
logs=$scratch/logs
mkdir -p "$scratch/tree" "$logs"
name=$(basename "$patch_file" .patch)

# The copy is brought back to the repository's state before and after each
# mutant. Only files whose content differs are copied, and they get a new
# time, so the build compiles exactly those again (a restored file must not
# keep its old time: the mutant's object is newer and would be kept).
sync_tree() {
  rm -rf "$scratch/stage" && mkdir -p "$scratch/stage"
  tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch/stage" -xf -
  (cd "$scratch/stage" && find . -type f) | while read -r f; do
    if ! cmp -s "$scratch/stage/$f" "$scratch/tree/$f"; then
      mkdir -p "$(dirname "$scratch/tree/$f")"
      cp "$scratch/stage/$f" "$scratch/tree/$f"
    fi
  done
}

sync_tree
cd "$scratch/tree" || exit 2
if ! patch -p1 --forward --silent <"$patch_file" >"$logs/$name.patch.log" 2>&1; then
  echo "INVALID $name (does not apply)"
  sync_tree
  exit 2
fi

export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CCACHE_BASEDIR=$scratch/tree

status=0
if [ "$windows" -eq 1 ]; then
  { cmake --preset mingw >/dev/null && cmake --build --preset mingw -j2; } >"$logs/$name.build.log" 2>&1
  if [ $? -ne 0 ]; then
    echo "INVALID $name (does not build; see $logs/$name.build.log)"
    sync_tree
    exit 2
  fi
  # The Win32 test programs under Wine on a virtual screen (the demo runs of
  # scripts/test-windows.sh are left out: they take minutes and test the core,
  # which the dev build's tests cover). MUT_WINE_TESTS picks the programs.
  export WINEPREFIX=$scratch/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export MUT_WINE_TESTS=${MUT_WINE_TESTS:-services_test hid_controller_test window_test}
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
    wine reg add "HKCU\Software\Wine\X11 Driver" /v Managed /d N /f >/dev/null 2>&1
    bin=build/mingw/src/platform/windows
    status=0
    for t in $MUT_WINE_TESTS; do
      args=()
      [ "$t" = window_test ] && args=("$(winepath -w "$bin/hidflash.exe")")
      timeout 600 wine "build/mingw/tests/windows/$t.exe" "${args[@]}" || status=1
    done
    wineserver -k >/dev/null 2>&1
    exit $status' >"$logs/$name.test.log" 2>&1 || status=$?
else
  build=(--build --preset dev -j2)
  # MUT_TARGETS: build only these targets (e.g. "hidflash_tests hidflash-scenario").
  [ -n "${MUT_TARGETS:-}" ] && build+=(--target ${MUT_TARGETS})
  { cmake --preset dev >/dev/null && cmake "${build[@]}"; } >"$logs/$name.build.log" 2>&1
  if [ $? -ne 0 ]; then
    echo "INVALID $name (does not build; see $logs/$name.build.log)"
    sync_tree
    exit 2
  fi
  args=(--preset dev -j2)
  [ -n "$regex" ] && args+=(-R "$regex")
  ctest "${args[@]}" >"$logs/$name.test.log" 2>&1 || status=$?
fi

sync_tree
if [ "$status" -ne 0 ]; then
  echo "CAUGHT $name"
  exit 0
fi
echo "SURVIVED $name"
exit 1
