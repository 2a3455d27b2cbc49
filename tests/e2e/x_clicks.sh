#!/usr/bin/env bash
# The real program in a real X server (Xvfb), driven as a technician would: clicks at the
# places where the main window puts its controls, against the simulated module.
# usage: x_clicks.sh BIN_DIR
set -euo pipefail
bin="$1"
tmp="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$tmp/display")"

"$bin/k3vm5td-sim" --link "$tmp/com1" --state "$tmp/state.json" --set 0=40000 --set 2=2000 \
    --set 6=1 >/dev/null 2>"$tmp/sim.log" &
sim=$!
pids+=($sim)
for _ in $(seq 100); do [ -e "$tmp/com1" ] && break; sleep 0.05; done
[ -e "$tmp/com1" ] || fail "simulator did not start"

XDG_CONFIG_HOME="$tmp/config" K3VM5TD_COM1="$tmp/com1" QT_QPA_PLATFORM=xcb \
    "$bin/k3vm5td" >"$tmp/app.log" 2>&1 &
pids+=($!)
wid=$(timeout 20 xdotool search --sync --onlyvisible --name 'K3VM-5TD' | head -n1) ||
    fail "main window did not appear"

geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "858x352" ] || fail "main window is $geometry, not 858x352"

# The colour of one client pixel of a window, as r,g,b.
pixel() {
    import -window "$1" "$tmp/shot.png" 2>/dev/null
    convert "$tmp/shot.png" -format '%[fx:int(255*p{'"$2"','"$3"'}.r)],%[fx:int(255*p{'"$2"','"$3"'}.g)],%[fx:int(255*p{'"$2"','"$3"'}.b)]' info:
}
# Waits up to 10 s for a pixel to take a colour.
wait_pixel() {
    local want="$4" got=""
    for _ in $(seq 100); do
        got=$(pixel "$1" "$2" "$3")
        [ "$got" = "$want" ] && return 0
        sleep 0.1
    done
    fail "pixel $2,$3 is $got, expected $want ($5)"
}

# Controls inside the group box at 2,251: the lamp at 149,35 (20 x 20), the connect toggle
# at 537,28 (136 x 36), the firmware button at 704,28 (136 x 36).
# A point of the lamp clear of the digit that Label5 draws over its left half.
lamp_x=$((2 + 149 + 16)) lamp_y=$((251 + 35 + 14))
toggle_x=$((2 + 537 + 68)) toggle_y=$((251 + 28 + 18))
firmware_x=$((2 + 704 + 68)) firmware_y=$((251 + 28 + 18))

wait_pixel "$wid" $lamp_x $lamp_y "132,187,255" "lamp light blue before connecting"
xdotool mousemove --window "$wid" $toggle_x $toggle_y click 1
wait_pixel "$wid" $lamp_x $lamp_y "0,255,0" "lamp lime once connected"
sleep 1.5 # a second of polling

xdotool mousemove --window "$wid" $firmware_x $firmware_y click 1
fw=$(timeout 10 xdotool search --sync --onlyvisible --name "K3VM_5TD" | tail -n1) ||
    fail "firmware window did not open"
fw_geometry=$(xdotool getwindowgeometry "$fw" | sed -n 's/.*Geometry: //p')
[ "$fw_geometry" = "328x89" ] || fail "firmware window is $fw_geometry, not 328x89"
# Esc closes it; the window may be gone before the key's release reaches it, which
# xdotool reports as an X error, so its status is not the verdict: the window's is.
xdotool key --window "$fw" Escape 2>/dev/null || true
closed=no
for _ in $(seq 50); do
    if ! xdotool search --onlyvisible --name 'K3VM_5TD' >/dev/null; then closed=yes; break; fi
    sleep 0.1
done
[ "$closed" = yes ] || fail "Esc did not close the firmware window"

wait_pixel "$wid" $lamp_x $lamp_y "0,255,0" "lamp still lime after the firmware window"
xdotool mousemove --window "$wid" $toggle_x $toggle_y click 1
wait_pixel "$wid" $lamp_x $lamp_y "132,187,255" "lamp light blue after disconnecting"

kill "$sim"
wait "$sim" 2>/dev/null || true
requests=$(sed -n 's/.*"requests":\([0-9]*\).*/\1/p' "$tmp/state.json")
[ -n "$requests" ] && [ "$requests" -ge 5 ] || fail "the module saw ${requests:-no} requests"
echo "1 passed, 0 failed"
