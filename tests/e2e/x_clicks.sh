#!/usr/bin/env bash
# The real program in a real X server (Xvfb), driven as a technician would: clicks at the
# places where the windows put their controls, against the simulated module. Connect (the
# lamp turns lime on screen), open and close the firmware window, double-click channel 2's
# start/stop cell and press ON (the module sees the write), disconnect, then flash the
# first image from the firmware window (the module's flash then holds it).
# usage: x_clicks.sh BIN_DIR IMAGE_DIR
set -euo pipefail
bin="$1"
images="$2"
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

# Channel 1 runs; channel 2 is set up (many pulses, so it keeps running once started).
"$bin/k3vm5td-sim" --link "$tmp/com1" --state "$tmp/state.json" --dump-flash "$tmp/flash.bin" \
    --log "$tmp/frames.jsonl" \
    --set 0=40000 --set 2=2000 --set 6=1 --set 10=50000 --set 11=10 --set 12=500 \
    >/dev/null 2>"$tmp/sim.log" &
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
# Esc closes it. The key goes through the keyboard (XTEST) to the focused window: a key
# press sent to the window alone, without its release, leaves the toolkit thinking the key
# is still down.
xdotool windowfocus --sync "$fw"
xdotool key Escape
closed=no
for _ in $(seq 50); do
    if ! xdotool search --onlyvisible --name 'K3VM_5TD' >/dev/null; then closed=yes; break; fi
    sleep 0.1
done
[ "$closed" = yes ] || fail "Esc did not close the firmware window"

wait_pixel "$wid" $lamp_x $lamp_y "0,255,0" "lamp still lime after the firmware window"

# Channel 2's start/stop cell (column 2, row 6 of the grid at 2,2, inside its 2-pixel frame,
# column 0 82 wide, the others 95, rows 26, a 1-pixel line after each cell): a double-click
# opens the ON/OFF dialog captioned D16, and its ON button (3,3 80 x 80) starts channel 2.
cell_x=$((2 + 2 + 82 + 1 + 95 + 1 + 47)) cell_y=$((2 + 2 + 6 * 27 + 13))
xdotool mousemove --window "$wid" $cell_x $cell_y click --repeat 2 --delay 80 1
onoff=$(timeout 10 xdotool search --sync --onlyvisible --name '^D16$' | tail -n1) ||
    fail "double-click did not open the ON/OFF dialog D16"
xdotool mousemove --window "$onoff" 43 43 click 1
closed=no
for _ in $(seq 50); do
    if ! xdotool search --onlyvisible --name '^D16$' >/dev/null; then closed=yes; break; fi
    sleep 0.1
done
[ "$closed" = yes ] || fail "the ON/OFF dialog stayed open after ON"

xdotool mousemove --window "$wid" $toggle_x $toggle_y click 1
wait_pixel "$wid" $lamp_x $lamp_y "132,187,255" "lamp light blue after disconnecting"

# With the port free, the firmware window flashes the first image: its start button is at
# 224,5 (102 x 26). The module's flash must then hold exactly that image.
xdotool mousemove --window "$wid" $firmware_x $firmware_y click 1
fw=$(timeout 10 xdotool search --sync --onlyvisible --name "K3VM_5TD" | tail -n1) ||
    fail "firmware window did not open again"
xdotool mousemove --window "$fw" $((224 + 51)) $((5 + 13)) click 1
# A build that carries placeholder images asks first, in a warning box captioned K3VM_5TD
# with Yes and No (No is the default): against the simulator the answer is Yes.
if "$bin/k3vm5td" --version | grep -q PLACEHOLDERS; then
    box=$(timeout 10 xdotool search --sync --onlyvisible --name '^K3VM_5TD$' | tail -n1) ||
        fail "no question before flashing a placeholder image"
    xdotool windowfocus --sync "$box"
    xdotool key y
fi
image="$images/can500k.bin"
size=$(stat -c %s "$image")
# One answer of the bootloader per exchange: sync, Get, Get ID, Read Memory (3), Erase (2)
# and three per 256-byte block. Wait for the last, then for the 300 ms release.
exchanges=$((1 + 1 + 1 + 3 + 2 + 3 * ((size + 255) / 256)))
answered=0
for _ in $(seq 600); do
    answered=$(grep -c '"dir":"tx","mode":"bootloader"' "$tmp/frames.jsonl" || true)
    [ "$answered" -ge "$exchanges" ] && break
    sleep 0.1
done
[ "$answered" -ge "$exchanges" ] || fail "the update stopped after $answered of $exchanges answers"
sleep 1
xdotool windowfocus --sync "$fw"
xdotool key Escape

kill "$sim"
wait "$sim" 2>/dev/null || true
requests=$(sed -n 's/.*"requests":\([0-9]*\).*/\1/p' "$tmp/state.json")
[ -n "$requests" ] && [ "$requests" -ge 5 ] || fail "the module saw ${requests:-no} requests"
[ -s "$tmp/flash.bin" ] || fail "the module wrote no flash dump"
cmp -n "$size" "$image" "$tmp/flash.bin" || fail "the module's flash does not hold the image"
# ON wrote 1 to register 16 and the module echoed it.
grep -q '"dir":"rx".*"hex":"01 06 00 10 00 01' "$tmp/frames.jsonl" ||
    fail "ON did not write 1 to register 16"
grep -q '"dir":"tx".*"hex":"01 06 00 10 00 01' "$tmp/frames.jsonl" ||
    fail "the module did not echo the write to register 16"
echo "1 passed, 0 failed"
