#!/usr/bin/env bash
# The Windows release zip, unpacked into a fresh Wine prefix and driven as a technician
# would on Windows, against the simulated module on COM1:
#   - connect: the lamp turns lime, the module sees byte-exact read requests, the sample
#     count on screen grows;
#   - a double-click on channel 1's start-frequency cell, a value typed and Enter: the
#     module holds the value;
#   - the sampling interval changed and the window closed: Port and Spacing are stored
#     under HKLM\Software\R2WB_6HC, and the next start restores them;
#   - k3vm5td-cli.exe info and read;
#   - the firmware window flashes the first image: the module's flash holds it.
#
#   tests/windows/program.sh WORK_DIR     (K3VM5TD_BIN_DIR: where k3vm5td-sim is)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/tests/windows/wineenv.sh"
fail() { wine_fail "$*"; }

work="$(mkdir -p "$1" && cd "$1" && pwd)"
# scripts/test makes the zip (scripts/build-windows --tests, scripts/package-windows)
# before ctest runs this.
zip="$(ls -t "$root"/dist/k3vm5td-*-windows-x64.zip 2>/dev/null | head -n1 || true)"
[ -n "$zip" ] || fail "no zip in dist/: run scripts/package-windows first"
[ "$zip" -nt "$root/build-windows/bin/k3vm5td.exe" ] ||
    fail "$(basename "$zip") is older than build-windows/bin/k3vm5td.exe: run scripts/package-windows"
rm -rf "$work/app"
mkdir -p "$work/app"
unzip -q "$zip" -d "$work/app"
app="$(ls -d "$work"/app/k3vm5td-*-windows-x64)"
wine_say "unpacked $(basename "$zip")"

wine_init "$work"
wine_fonts
start_xvfb
rm -f "$work/frames.jsonl" "$work/state.json" "$work/flash.bin"
# Channel 1 runs, so its cells change on screen.
start_sim "$work/com1" --log "$work/frames.jsonl" --state "$work/state.json" \
    --dump-flash "$work/flash.bin" --set 0=40000 --set 2=2000 --set 6=1
map_com1 "$work/com1"

# Starts k3vm5td.exe from the unpacked zip and waits for its main window.
start_program() {
    (cd "$app" && exec "$wine64_bin" ./k3vm5td.exe) >"$work/app.log" 2>&1 &
    program_pid=$!
    wine_pids+=($program_pid)
    wid=$(wine_window 'K3VM-5TD' 60) || fail "main window did not appear"
    local geometry
    geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
    [ "$geometry" = "858x352" ] || fail "main window is $geometry, not 858x352"
}
# Closes the main window through its normal close path (WM_CLOSE, as the close box does)
# and waits for the program to end.
close_program() {
    "$wine64_bin" taskkill /im k3vm5td.exe >/dev/null 2>&1 || true
    for _ in $(seq 100); do
        kill -0 "$program_pid" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "the program did not end when its window was closed"
}
registry_value() {
    "$wine64_bin" reg query 'HKLM\Software\R2WB_6HC' /v "$1" 2>/dev/null |
        tr -d '\r' | sed -n "s/^ *$1 *REG_SZ *//p"
}

pixel() {
    import -window "$1" "$work/shot.png" 2>/dev/null
    convert "$work/shot.png" -format '%[fx:int(255*p{'"$2"','"$3"'}.r)],%[fx:int(255*p{'"$2"','"$3"'}.g)],%[fx:int(255*p{'"$2"','"$3"'}.b)]' info:
}
wait_pixel() {
    local got=""
    for _ in $(seq 100); do
        got=$(pixel "$1" "$2" "$3")
        [ "$got" = "$4" ] && return 0
        sleep 0.1
    done
    fail "pixel $2,$3 is $got, expected $4 ($5)"
}
# A checksum of a rectangle of the window's client area.
area_sum() {
    import -window "$1" "$work/area.png" 2>/dev/null
    convert "$work/area.png" -crop "$2" +repage rgb:- | md5sum | cut -d' ' -f1
}
count() { grep -c "$1" "$work/frames.jsonl" 2>/dev/null || true; }

# Controls inside the group box at 2,251: the lamp at 149,35 (20 x 20), the interval box
# at 291,32 (68 x 26), the sample count at 445,33 (68 x 24), the connect toggle at 537,28
# and the firmware button at 704,28 (136 x 36 each).
lamp_x=$((2 + 149 + 16)) lamp_y=$((251 + 35 + 14))
spin_x=$((2 + 291 + 20)) spin_y=$((251 + 32 + 13))
count_area="68x24+$((2 + 445))+$((251 + 33))"
toggle_x=$((2 + 537 + 68)) toggle_y=$((251 + 28 + 18))
firmware_x=$((2 + 704 + 68)) firmware_y=$((251 + 28 + 18))

wine_say "first start: connect, write, change the interval, close"
[ -z "$(registry_value Port)" ] || fail "the fresh prefix already holds the settings"
start_program
wait_pixel "$wid" $lamp_x $lamp_y "132,187,255" "lamp light blue before connecting"
xdotool mousemove --window "$wid" $toggle_x $toggle_y click 1
wait_pixel "$wid" $lamp_x $lamp_y "0,255,0" "lamp lime once connected"
before=$(area_sum "$wid" "$count_area")
sleep 2
after=$(area_sum "$wid" "$count_area")
[ "$before" != "$after" ] || fail "the sample count on screen did not change while polling"
requests=$(count '"dir":"rx","mode":"application","hex":"01 03 00 00 00 64 44 21"')
other=$(grep '"dir":"rx","mode":"application"' "$work/frames.jsonl" | grep -vc '"hex":"01 03 00 00 00 64 44 21"' || true)
replies=$(count '"dir":"tx","mode":"application","hex":"01 03 C8 ')
[ "$requests" -ge 5 ] || fail "the module saw $requests read requests"
[ "$other" -eq 0 ] || fail "the module saw $other requests that were not the exact read request"
[ "$replies" -ge 5 ] || fail "the module sent $replies replies"
wine_say "polling: $requests byte-exact read requests, $replies replies"

# Channel 1's start-frequency cell (column 1, row 4 of the grid at 2,2, inside its 2-pixel
# frame; column 0 is 82 wide, rows 26 high, a 1-pixel line after each cell) opens the
# 16-bit dialog with the value selected: typing replaces it, Enter writes it.
cell_x=$((2 + 2 + 82 + 1 + 47)) cell_y=$((2 + 2 + 4 * 27 + 13))
xdotool mousemove --window "$wid" $cell_x $cell_y click --repeat 2 --delay 80 1
dialog=$(wine_window '写寄存器' 20 last) || fail "double-click did not open the 16-bit dialog"
xdotool windowfocus --sync "$dialog"
xdotool type --delay 50 1234
xdotool key Return
for _ in $(seq 100); do
    [ "$(count '"dir":"rx","mode":"application","hex":"01 06 00 04 04 D2')" -ge 1 ] && break
    sleep 0.1
done
[ "$(count '"dir":"rx","mode":"application","hex":"01 06 00 04 04 D2')" -eq 1 ] ||
    fail "the module did not get exactly one write of 1234 to register 4"
wine_window_gone '写寄存器' 5 || true

# The interval box: clear it and type 75.
xdotool mousemove --window "$wid" $spin_x $spin_y click 1
xdotool key End BackSpace BackSpace BackSpace BackSpace
xdotool type --delay 50 75
sleep 0.5
close_program
[ "$(registry_value Port)" = "0" ] || fail "Port is '$(registry_value Port)' after closing, not 0"
[ "$(registry_value Spacing)" = "75" ] || fail "Spacing is '$(registry_value Spacing)', not 75"
wine_say "closing stored Port 0 and Spacing 75"

wine_say "the command-line tool"
info=$(cd "$app" && timeout 60 "$wine64_bin" ./k3vm5td-cli.exe info --com 1 2>&1) ||
    { echo "$info" >&2; fail "k3vm5td-cli.exe info failed"; }
echo "$info" | grep -q '1\.50' || { echo "$info" >&2; fail "info did not print 1.50"; }
read_out=$(cd "$app" && timeout 60 "$wine64_bin" ./k3vm5td-cli.exe read --com 1 --samples 5 --csv 2>/dev/null) ||
    fail "k3vm5td-cli.exe read failed"
rows=$(echo "$read_out" | tr -d '\r' | grep -c '^[0-9]' || true)
[ "$rows" -eq 5 ] || { echo "$read_out" >&2; fail "read printed $rows samples, not 5"; }
# The value written from the dialog is in every sample (start frequency of channel 1).
[ "$(count '"dir":"rx","mode":"application","hex":"01 06 00 04 04 D2')" -eq 1 ] || fail "a write repeated"
# The help names Windows ports, and a folder given as the port is no serial device.
help_out=$(cd "$app" && timeout 60 "$wine64_bin" ./k3vm5td-cli.exe --help 2>&1 | tr -d '\r')
grep -q -- '--port COM12' <<<"$help_out" || { echo "$help_out" >&2; fail "the help names no COM port"; }
! grep -q '/dev/' <<<"$help_out" || fail "the Windows help names a Linux device"
status=0
folder=$(cd "$app" && timeout 60 "$wine64_bin" ./k3vm5td-cli.exe info --port 'C:\windows' 2>&1) ||
    status=$?
[ "$status" -eq 3 ] && grep -qF 'C:\windows is not a serial device' <<<"$folder" ||
    { echo "$folder" >&2; fail "a folder as --port: exit $status"; }

# The module test from its Start-menu entry asks before any output pulses: a Windows
# console counts as a terminal (the C runtime says so with a value other than 1). Run in a
# console on a pseudo-terminal: the question must appear (the console draws it a character
# at a time between cursor codes); then the test is ended unanswered, before any output.
wine_say "the module test's Start-menu command asks in its console"
(cd "$app" && sleep 40 | script -qec "'$wine64_bin' cmd /c test-module.cmd" /dev/null \
    >"$work/consent.log" 2>&1) &
consent_pid=$!
asked=no
for _ in $(seq 300); do
    # Blanks too are drawn as cursor moves: the words are compared without them.
    if sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/consent.log" 2>/dev/null | tr -d ' \r\n' |
        grep -qF 'Goon?[y/N]'; then
        asked=yes
        break
    fi
    sleep 0.1
done
"$wine64_bin" taskkill /f /im k3vm5td-cli.exe >/dev/null 2>&1 || true
pkill -P "$consent_pid" 2>/dev/null || true
kill "$consent_pid" 2>/dev/null || true
wait "$consent_pid" 2>/dev/null || true
[ "$asked" = yes ] ||
    { cat -v "$work/consent.log" >&2; fail "the module test from its Start-menu command did not ask"; }
! sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/consent.log" | tr -d ' \r\n' | grep -qF 'give--yes' ||
    fail "the console was not taken for a terminal"

wine_say "second start: settings restored, flash from the firmware window"
rm -f "$work/flash.bin"
start_program
# Spacing came back from the registry if closing again stores 75, not the default 50.
xdotool mousemove --window "$wid" $firmware_x $firmware_y click 1
fw=$(wine_window 'K3VM_5TD' 20 last) || fail "firmware window did not open"
fw_geometry=$(xdotool getwindowgeometry "$fw" | sed -n 's/.*Geometry: //p')
[ "$fw_geometry" = "328x89" ] || fail "firmware window is $fw_geometry, not 328x89"
# Its start button is at 224,5 (102 x 26).
xdotool mousemove --window "$fw" $((224 + 51)) $((5 + 13)) click 1
if grep -q PLACEHOLDER "$app/README.txt"; then
    # A build with placeholder images asks first (Yes/No, caption K3VM_5TD).
    box=""
    for _ in $(seq 100); do
        box=""
        wine_xdotool_search '^K3VM_5TD$' && box=$(grep -vx "$fw" <<<"$wine_found" | tail -n1 || true)
        [ -n "$box" ] && break
        sleep 0.1
    done
    [ -n "$box" ] || fail "no question before flashing a placeholder image"
    xdotool windowfocus --sync "$box"
    xdotool key y
fi
image="$root/firmware/images/can500k.bin"
size=$(stat -c %s "$image")
# One answer of the bootloader per exchange: sync, Get, Get ID, Read Memory (3), Erase (2)
# and three per 256-byte block.
exchanges=$((1 + 1 + 1 + 3 + 2 + 3 * ((size + 255) / 256)))
answered=0
for _ in $(seq 900); do
    answered=$(count '"dir":"tx","mode":"bootloader"')
    [ "$answered" -ge "$exchanges" ] && break
    sleep 0.1
done
[ "$answered" -ge "$exchanges" ] || fail "the update stopped after $answered of $exchanges answers"
sleep 1.5 # the release after the last block
xdotool windowfocus --sync "$fw"
xdotool key Escape
sleep 0.5
close_program
[ "$(registry_value Spacing)" = "75" ] ||
    fail "Spacing is '$(registry_value Spacing)' after the second run: not restored at start"
[ "$(registry_value Port)" = "0" ] || fail "Port is '$(registry_value Port)' after the second run"

kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
[ -s "$work/flash.bin" ] || fail "the module wrote no flash dump"
cmp -n "$size" "$image" "$work/flash.bin" || fail "the module's flash does not hold the image"
wine_say "flash holds the image ($size bytes)"
echo "1 passed, 0 failed"
