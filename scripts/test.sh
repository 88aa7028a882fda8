#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the Linux build (unit, scenario and window tests), the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the Windows build under
# Wine when its test script is present, and the real tool against the
# instrument in a real kernel booted under QEMU (tests/kernel/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs" --output-on-failure

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" --output-on-failure

if [ -f scripts/test-windows.sh ]; then
  bash scripts/test-windows.sh
fi

bash tests/kernel/run.sh build/dev
