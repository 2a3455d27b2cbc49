#!/usr/bin/env bash
# scripts/demo without a display: exit 2 and a message that says what is needed, before it
# installs or builds anything.   tests/app/demo-no-display.sh PATH/TO/scripts/demo
set -uo pipefail
said="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$1" 2>&1)"
rc=$?
echo "exit $rc: $said"
[ "$rc" -eq 2 ] || { echo "FAIL: exit $rc, want 2"; exit 1; }
grep -q "needs a desktop session" <<<"$said" && grep -q "xvfb-run scripts/demo" <<<"$said" ||
    { echo "FAIL: the message names neither a desktop session nor xvfb-run"; exit 1; }
