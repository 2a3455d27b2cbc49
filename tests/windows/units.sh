#!/usr/bin/env bash
# The unit test programs of the Windows build (scripts/build-windows --tests), run by the
# Windows build's own ctest under Wine, in a fresh prefix on an Xvfb display of their own:
# the same assertions as on Linux, on the Windows ABI and Qt's "windows" platform.
#
#   tests/windows/units.sh WORK_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/tests/windows/wineenv.sh"

build="$root/build-windows"
grep -q '^K3VM5TD_TESTS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
    wine_fail "build-windows/ holds no test build: run scripts/build-windows --tests first"

wine_init "$1"
wine_fonts
start_xvfb
wine_say "running the Windows build's tests under Wine"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
