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
#                                                       mingw build under Wine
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
# mutant; tar keeps the files' times, so the objects of unchanged files stay
# valid.
# Files a mutant touched get a new time once restored, so that the next build
# compiles them again instead of keeping the mutant's objects.
sync_tree() {
  tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch/tree" -xpf -
  if [ -f "$scratch/dirty" ]; then
    (cd "$scratch/tree" && xargs -r touch <"$scratch/dirty")
    rm -f "$scratch/dirty"
  fi
}

sync_tree
sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$patch_file" >"$scratch/dirty"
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
  # Builds the mingw preset and runs the Wine test programs and demo runs.
  bash scripts/test-windows.sh >"$logs/$name.test.log" 2>&1 || status=$?
  if grep -q "FAILED: \|error:" "$logs/$name.test.log" && ! grep -q "^wine:" "$logs/$name.test.log"; then
    echo "INVALID $name (does not build; see $logs/$name.test.log)"
    sync_tree
    exit 2
  fi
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
