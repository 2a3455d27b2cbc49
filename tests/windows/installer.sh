#!/usr/bin/env bash
# The Windows installer and executables as a technician meets them, in a fresh Wine prefix:
#   - both executables carry the icon (the one of packaging/), a version resource (1.50,
#     product name, copyright) and a manifest (asInvoker, Windows 10/11, per-monitor DPI
#     awareness v2), read back from the built files with wrestool;
#   - 'msiexec /i ... /qn' installs the MSI into Program Files\K3VM-5TD with the same files
#     as the zip, and the Start-menu shortcuts of the program and of its doctor; it
#     replaces an older version (0.9, made from the same installer source), and Apps shows
#     the version;
#   - the simulated module on COM12, as a USB adapter above COM8 would be: 'ports' lists
#     COM12, '--port com12' reaches it, and with COM1=COM12 in %APPDATA%\k3vm5td\ports.conf
#     the installed k3vm5td.exe connects through its first entry and polls the module; its
#     settings go to HKLM\Software\R2WB_6HC (writable under Wine), HKCU holds none;
#   - 'msiexec /x ... /qn' removes the program's files and shortcuts.
#
#   tests/windows/installer.sh WORK_DIR     (K3VM5TD_BIN_DIR: where k3vm5td-sim is)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/tests/windows/wineenv.sh"
fail() { wine_fail "$*"; }

work="$(mkdir -p "$1" && cd "$1" && pwd)"
# scripts/test makes the zip and the MSI (scripts/package-windows) before ctest runs this.
msi="$(ls -t "$root"/dist/k3vm5td-*-windows-x64.msi 2>/dev/null | head -n1 || true)"
[ -n "$msi" ] || fail "no MSI in dist/: run scripts/package-windows first"
zip="${msi%.msi}.zip"
[ -f "$zip" ] || fail "no $(basename "$zip") beside $(basename "$msi")"
[ "$msi" -nt "$root/build-windows/bin/k3vm5td.exe" ] ||
    fail "$(basename "$msi") is older than build-windows/bin/k3vm5td.exe: run scripts/package-windows"
version="$(basename "$msi" | sed 's/^k3vm5td-\(.*\)-windows-x64\.msi$/\1/')"

# --- resources, read back from the built executables ---
command -v wrestool >/dev/null || fail "wrestool is missing (scripts/setup installs icoutils)"
for exe in k3vm5td.exe k3vm5td-cli.exe; do
    f="$root/build-windows/bin/$exe"
    rm -f "$work/icon.ico"
    wrestool -x --type=14 -o "$work/icon.ico" "$f" 2>/dev/null || true
    [ -s "$work/icon.ico" ] || fail "$exe has no icon"
    # Image by image (the resource compiler lays the file out anew).
    [ "$(icotool -l "$work/icon.ico")" = "$(icotool -l "$root/packaging/k3vm5td.ico")" ] ||
        fail "$exe's icon does not have the images of packaging/k3vm5td.ico"
    images=$(icotool -l "$root/packaging/k3vm5td.ico" | wc -l)
    for i in $(seq "$images"); do
        icotool -x -i "$i" -o "$work/built.png" "$work/icon.ico"
        icotool -x -i "$i" -o "$work/source.png" "$root/packaging/k3vm5td.ico"
        cmp -s "$work/built.png" "$work/source.png" ||
            fail "$exe's icon image $i differs from packaging/k3vm5td.ico"
    done
    wrestool -l --type=14 "$f" | grep -q -- "--name='IDI_ICON1'" ||
        fail "$exe's icon is not named IDI_ICON1 (Qt's windows take that one)"
    # The version resource's texts are UTF-16: read them as such.
    strings_of_version="$(wrestool -x --raw --type=16 "$f" | iconv -f UTF-16LE -t UTF-8 -c | tr '\0' '\n')"
    for want in "ProductName" "K3VM-5TD test program" "FileVersion" "$version" "LegalCopyright" \
        "Copyright (C) 2026" "FileDescription"; do
        grep -qF -- "$want" <<<"$strings_of_version" ||
            fail "$exe's version resource lacks '$want'"
    done
    manifest="$(wrestool -x --raw --type=24 "$f")"
    for want in 'level="asInvoker"' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' \
        '>PerMonitorV2<' '>true/pm<'; do
        grep -qF -- "$want" <<<"$manifest" || fail "$exe's manifest lacks $want"
    done
    wine_say "$exe: icon, version $version and manifest present"
done

wine_init "$work"
wine_fonts
start_xvfb
rm -f "$work/frames.jsonl"
start_sim "$work/com12" --log "$work/frames.jsonl" --set 0=40000 --set 6=1

# COM12 of the prefix leads to the simulator, as a USB adapter's would; only the port
# map file can lead entry COM1 there.
wine reg add 'HKLM\Software\Wine\Ports' /v COM12 /d "$work/com12" /f >/dev/null 2>&1 ||
    fail "could not map COM12"
wine_restart_server
got="$(readlink -f "$WINEPREFIX/dosdevices/com12" || true)"
[ "$got" = "$(readlink -f "$work/com12")" ] || fail "COM12 leads to '$got'; not opening it"
wine_say "COM12 -> $got"

uninstall_entries() {
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
        tr -d '\r' | grep -A12 'DisplayName *REG_SZ *K3VM-5TD test program' |
        sed -n 's/^ *DisplayVersion *REG_SZ *//p' | tr '\n' ' ' | sed 's/ $//'
}

# --- an older version first, made from the same installer source: the new one replaces it ---
old="$work/old"
rm -rf "$old" && mkdir -p "$old/stage"
printf 'an older version\r\n' >"$old/stage/README.txt"
cp "$root/packaging/k3vm5td.ico" "$old/"
(cd "$old/stage" && find . -type f | sed 's|^\./||') |
    wixl-heat --prefix "" --directory-ref INSTALLDIR --var var.SourceDir \
        --component-group ProgramFiles --win64 >"$old/files.wxs"
(cd "$old" && wixl -a x64 -D Version=0.9 -D SourceDir=stage -D Win64=yes -D Icon=k3vm5td.ico \
    -o old.msi "$root/packaging/windows/k3vm5td.wxs" files.wxs) >"$old/wixl.log" 2>&1 ||
    { cat "$old/wixl.log" >&2; fail "could not build an older version's MSI"; }
timeout 300 "$wine64_bin" msiexec /i "$(winpath "$old/old.msi")" /qn >"$work/msiexec-old.log" 2>&1 ||
    { cat "$work/msiexec-old.log" >&2; fail "msiexec /i of version 0.9 failed"; }
[ "$(uninstall_entries)" = "0.9" ] || fail "Apps shows '$(uninstall_entries)' after installing 0.9"

# --- install ---
wine_say "msiexec /i $(basename "$msi") /qn over version 0.9"
timeout 300 "$wine64_bin" msiexec /i "$(winpath "$msi")" /qn >"$work/msiexec-i.log" 2>&1 ||
    { cat "$work/msiexec-i.log" >&2; fail "msiexec /i failed"; }
installed="$WINEPREFIX/drive_c/Program Files/K3VM-5TD"
[ -x "$installed/k3vm5td.exe" ] || fail "k3vm5td.exe is not in Program Files\\K3VM-5TD"
(cd "$installed" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/installed.txt"
unzip -Z1 "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort >"$work/zipped.txt"
diff "$work/zipped.txt" "$work/installed.txt" >&2 ||
    fail "the installed files differ from the zip's"
wine_say "installed the zip's $(wc -l <"$work/installed.txt") files"
# Qt's Chinese for the standard buttons travels with the program; each README.txt speaks
# of its own way onto the PC (the zip holds no installer) and of what a newcomer meets.
grep -qx "translations/qtbase_zh_CN.qm" "$work/installed.txt" ||
    fail "no translations/qtbase_zh_CN.qm beside the program"
zip_readme="$(unzip -p "$zip" "*/README.txt")"
for said in "Using it from this zip" "CH340" "CP210x" "FTDI" "Device Manager" "SmartScreen" \
    "type cmd and press Enter" "flash new-firmware.hex"; do
    grep -qF "$said" <<<"$zip_readme" || fail "the zip's README.txt does not say '$said'"
done
! grep -qi "double-click k3vm5td-.*\.msi" <<<"$zip_readme" ||
    fail "the zip's README.txt tells to double-click an installer it does not hold"
grep -q "^Installed" "$installed/README.txt" ||
    fail "the installed README.txt does not speak of the installation"
# The installed README.txt names every Start-menu entry that the installer makes, and both
# copies show the module test.
while read -r entry; do
    grep -qF "\"$entry\"" "$installed/README.txt" ||
        fail "the installed README.txt does not name the Start-menu entry \"$entry\""
done < <(grep -o '<Shortcut Id="[A-Za-z]*" Name="[^"]*"' "$root/packaging/windows/k3vm5td.wxs" |
    sed 's/.*Name="\([^"]*\)"/\1/')
grep -qF "k3vm5td-cli.exe test " <<<"$zip_readme" || fail "the zip's README.txt has no test example"
[ "$(uninstall_entries)" = "$version" ] ||
    fail "Apps shows versions '$(uninstall_entries)', not $version alone: 0.9 was not replaced"
wine_say "Apps shows K3VM-5TD test program $version alone: it replaced 0.9"
menu="$(find "$WINEPREFIX/drive_c" -type d -path '*Start Menu/Programs/K3VM-5TD' | head -n1)"
[ -n "$menu" ] && [ -f "$menu/K3VM-5TD.lnk" ] || fail "no Start-menu shortcut K3VM-5TD"
strings -el "$menu/K3VM-5TD.lnk" | grep -qi 'k3vm5td\.exe' ||
    strings "$menu/K3VM-5TD.lnk" | grep -qi 'k3vm5td\.exe' || fail "the shortcut does not start k3vm5td.exe"
[ -f "$menu/K3VM-5TD doctor.lnk" ] || fail "no Start-menu shortcut K3VM-5TD doctor"
doctor="$(strings "$menu/K3VM-5TD doctor.lnk"; strings -el "$menu/K3VM-5TD doctor.lnk")"
grep -q 'cmd\.exe' <<<"$doctor" || fail "the doctor shortcut does not start cmd.exe"
grep -qF '/k ""C:\Program Files\K3VM-5TD\k3vm5td-cli.exe" doctor"' <<<"$doctor" ||
    fail "the doctor shortcut does not keep a console open on 'k3vm5td-cli.exe doctor'"
[ -f "$menu/K3VM-5TD module test.lnk" ] || fail "no Start-menu shortcut K3VM-5TD module test"
modtest="$(strings "$menu/K3VM-5TD module test.lnk"; strings -el "$menu/K3VM-5TD module test.lnk")"
grep -q 'cmd\.exe' <<<"$modtest" && grep -qi 'test-module\.cmd' <<<"$modtest" ||
    fail "the module test shortcut does not run test-module.cmd in a console"
[ -f "$menu/K3VM-5TD station.lnk" ] || fail "no Start-menu shortcut K3VM-5TD station"
station="$(strings "$menu/K3VM-5TD station.lnk"; strings -el "$menu/K3VM-5TD station.lnk")"
grep -qi 'k3vm5td-station\.exe' <<<"$station" ||
    fail "the station's shortcut does not start k3vm5td-station.exe"
wine_say "Start-menu shortcuts: K3VM-5TD, K3VM-5TD station, K3VM-5TD doctor, K3VM-5TD module test"

cli() { (cd "$installed" && timeout 60 "$wine64_bin" ./k3vm5td-cli.exe "$@"); }

# --- ports above COM8 ---
ports_out="$(cli ports 2>&1 | tr -d '\r')" || fail "ports failed"
grep -qE '^COM12 +no entry' <<<"$ports_out" || { echo "$ports_out" >&2; fail "ports does not list COM12"; }
grep -qE 'e\.g\. COM[1-8]=COM12' <<<"$ports_out" ||
    { echo "$ports_out" >&2; fail "ports does not say how to reach COM12"; }
info="$(cli info --port com12 2>&1 | tr -d '\r')" || { echo "$info" >&2; fail "info --port com12 failed"; }
grep -q '1\.50' <<<"$info" || { echo "$info" >&2; fail "info --port com12 did not print 1.50"; }
sed 's/^/  /' <<<"$ports_out"
wine_say "ports lists COM12; info --port com12 reaches the module"

appdata="$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')"
appdata_unix="$(wine winepath -u "$appdata" 2>/dev/null | tr -d '\r')"
[ -d "$appdata_unix" ] || fail "no %APPDATA% folder ('$appdata')"
mkdir -p "$appdata_unix/k3vm5td"
printf '# the adapter above COM8\r\nCOM1=COM12\r\n' >"$appdata_unix/k3vm5td/ports.conf"
json="$(cli ports --json 2>/dev/null | tr -d '\r')" || fail "ports --json failed"
python3 - "$json" <<'PY' || fail "ports --json does not show COM12 reached by entry COM1: $json"
import json, sys
ports = {p["port"]: p for p in json.loads(sys.argv[1])}
p = ports["COM12"]
assert p["entries"] == ["COM1"] and p["sources"] == ["map file"], p
assert p["device"] == "\\\\.\\COM12", p
PY
wine_say "with COM1=COM12 in $appdata\\k3vm5td\\ports.conf, ports --json:"
echo "  $json"

# --- the installed program, through its first entry ---
(cd "$installed" && exec "$wine64_bin" ./k3vm5td.exe) >"$work/app.log" 2>&1 &
program_pid=$!
wine_pids+=($program_pid)
wid=$(wine_window 'K3VM-5TD' 60) || fail "the installed program's window did not appear"
# The window carries the program's icon: Wine hands the window's icon to X, where its
# first image (32 x 32, ARGB) must be the 32 x 32 image of packaging/k3vm5td.ico.
xprop -id "$wid" -notype -f _NET_WM_ICON 32c _NET_WM_ICON >"$work/wm-icon.txt" ||
    fail "cannot read the main window's icon"
icotool -x -w 32 -h 32 -o "$work/icon32.png" "$root/packaging/k3vm5td.ico"
convert "$work/icon32.png" rgba:"$work/icon32.rgba"
python3 - "$work/wm-icon.txt" "$work/icon32.rgba" <<'PY' || fail "the main window does not show the program's icon"
import sys
text = open(sys.argv[1]).read()
values = [int(v) for v in text.split("=", 1)[1].replace(",", " ").split()] if "=" in text else []
if len(values) < 2 + 32 * 32 or values[:2] != [32, 32]:
    sys.exit("no 32 x 32 icon on the window: %r" % text[:80])
want = open(sys.argv[2], "rb").read()
alike = 0
for i, argb in enumerate(values[2:2 + 32 * 32]):
    got = [(argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255]
    if all(abs(a - b) <= 8 for a, b in zip(got, want[4 * i:4 * i + 4])):
        alike += 1
if alike < 0.95 * 32 * 32:
    sys.exit("only %d of 1024 pixels match packaging/k3vm5td.ico" % alike)
PY
toggle_x=$((2 + 537 + 68)) toggle_y=$((251 + 28 + 18))
xdotool mousemove --window "$wid" $toggle_x $toggle_y click 1
requests=0
for _ in $(seq 100); do
    requests=$(grep -c '"dir":"rx","mode":"application","hex":"01 03 00 00 00 64 44 21"' \
        "$work/frames.jsonl" 2>/dev/null || true)
    [ "$requests" -ge 5 ] && break
    sleep 0.1
done
[ "$requests" -ge 5 ] || fail "the installed program sent $requests read requests through COM1=COM12"
replies=$(grep -c '"dir":"tx","mode":"application","hex":"01 03 C8 ' "$work/frames.jsonl" || true)
[ "$replies" -ge 5 ] || fail "the module sent $replies replies"
wine_say "the installed k3vm5td.exe polls through entry COM1: $requests requests, $replies replies"
"$wine64_bin" taskkill /im k3vm5td.exe >/dev/null 2>&1 || true
for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$program_pid" 2>/dev/null || fail "the program did not end when its window was closed"
port="$(wine reg query 'HKLM\Software\R2WB_6HC' /v Port 2>/dev/null | tr -d '\r' | sed -n 's/^ *Port *REG_SZ *//p')"
[ "$port" = "0" ] || fail "Port under HKLM is '$port', not 0"
! wine reg query 'HKCU\Software\R2WB_6HC' >/dev/null 2>&1 ||
    fail "the settings went to HKCU although HKLM is writable here"
wine_say "settings stored under HKLM\\Software\\R2WB_6HC (Port 0); none under HKCU"

# --- the installed test station: one slot through COM12 to PASS, its record and report ---
# The module's channel 1 was left running above; a running channel means no test, so it is
# stopped first with the installed command-line tool.
(cd "$installed" && timeout 60 "$wine64_bin" ./k3vm5td-cli.exe run 1 off --port com12) \
    >"$work/run-off.log" 2>&1 || { cat "$work/run-off.log" >&2; fail "could not stop channel 1"; }
station_dir="$work/station" && rm -rf "$station_dir" && mkdir -p "$station_dir/reports"
# Paths with forward slashes: an INI value takes a backslash as an escape.
printf '[station]\r\nname=wine\r\nreport_dir=Z:%s\r\ndb=sqlite:Z:%s\r\n[test]\r\nchannels=2\r\n[slots]\r\n1=COM12\r\n' \
    "$(readlink -f "$station_dir/reports")" "$(readlink -f "$station_dir")/records.sqlite" \
    >"$station_dir/line.ini"
(cd "$installed" && exec "$wine64_bin" ./k3vm5td-station.exe --yes \
    --profile "$(winpath "$station_dir/line.ini")") >"$work/station.log" 2>&1 &
station_pid=$!
wine_pids+=($station_pid)
swid=$(wine_window 'K3VM-5TD.*wine' 60) || { cat "$work/station.log" >&2; fail "the station's window did not appear"; }
xdotool windowfocus --sync "$swid" 2>/dev/null || true
sleep 1
xdotool type --window "$swid" --delay 50 'SN-WINE-1'
xdotool key --window "$swid" Return
report=""
for _ in $(seq 600); do
    report="$(find "$station_dir/reports" -name 'SN-WINE-1_*_PASS.html' | head -n1)"
    [ -n "$report" ] && break
    sleep 0.1
done
[ -n "$report" ] || { ls -l "$station_dir/reports" >&2; cat "$work/station.log" >&2; fail "the station's slot did not PASS through COM12"; }
[ -s "$station_dir/records.sqlite" ] || fail "the station wrote no record store"
wine_say "the installed station: slot 1 through COM12 to PASS, $(basename "$report")"
"$wine64_bin" taskkill /im k3vm5td-station.exe >/dev/null 2>&1 || true
for _ in $(seq 100); do kill -0 "$station_pid" 2>/dev/null || break; sleep 0.1; done

# --- uninstall ---
wine_say "msiexec /x $(basename "$msi") /qn"
timeout 300 "$wine64_bin" msiexec /x "$(winpath "$msi")" /qn >"$work/msiexec-x.log" 2>&1 ||
    { cat "$work/msiexec-x.log" >&2; fail "msiexec /x failed"; }
left="$(find "$installed" -type f 2>/dev/null | head -n5 || true)"
[ -z "$left" ] || fail "files left after uninstalling: $left"
[ ! -e "$installed" ] || fail "Program Files\\K3VM-5TD is left after uninstalling"
[ ! -e "$menu/K3VM-5TD.lnk" ] && [ ! -e "$menu/K3VM-5TD doctor.lnk" ] ||
    fail "a Start-menu shortcut is left after uninstalling"
[ -z "$(uninstall_entries)" ] || fail "Apps still shows '$(uninstall_entries)' after uninstalling"
wine_say "uninstalled: no file and no shortcut left"
echo "1 passed, 0 failed"
