# Shared by the scripts that run the Windows program under Wine (tests/windows/program.sh,
# tests/windows/units.sh, scripts/screenshot-windows, scripts/wine-run); sourced, not run.
#
#   wine_init WORK_DIR    a fresh Wine prefix in WORK_DIR/prefix, its own wineserver, and
#                         a cleanup trap that stops everything started here
#   wine_fonts            the windows' fonts mapped to the Debian fonts Linux uses
#   start_xvfb            an Xvfb display of our own in DISPLAY
#   start_sim LINK ARGS   the simulated module on a pseudo-terminal behind the symlink LINK
#   map_com1 LINK         COM1 of the prefix mapped to LINK, and checked: nothing is opened
#                         unless COM1 really leads to the simulator's pseudo-terminal
#   wine ARGS             runs a program in the prefix
#   wine_window PATTERN SECONDS [first|last]
#                         the id of a visible window whose name matches, waited for
#   wine_window_gone PATTERN SECONDS
#                         waits until no visible window's name matches

wine_say() { echo "$(basename "$0"): $*"; }
wine_fail() {
    wine_say "FAILED: $*" >&2
    exit 1
}

wine64_bin=/usr/lib/wine/wine64
[ -x "$wine64_bin" ] || wine64_bin="$(command -v wine64 || command -v wine || true)"
wineserver_bin=/usr/lib/wine/wineserver64
[ -x "$wineserver_bin" ] || wineserver_bin="$(command -v wineserver || true)"

wine_pids=()
wine_cleanup() {
    for p in "${wine_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -n "${WINEPREFIX:-}" ] && "$wineserver_bin" -k 2>/dev/null || true
    for p in "${wine_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

wine() { "$wine64_bin" "$@"; }

# Z: is the root of the Linux file system in every Wine prefix.
winpath() { printf 'Z:%s' "$(readlink -f "$1" | tr / '\\')"; }

wine_init() {
    [ -n "$wine64_bin" ] || wine_fail "wine is missing (scripts/setup installs wine and wine64)"
    [ -n "$wineserver_bin" ] || wine_fail "wineserver is missing"
    wine_work="$(mkdir -p "$1" && cd "$1" && pwd)"
    export WINEPREFIX="$wine_work/prefix"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    export WINESERVER="$wineserver_bin"
    # The Linux test run's offscreen platform must not reach the Windows program.
    unset QT_QPA_PLATFORM
    trap wine_cleanup EXIT
    "$wineserver_bin" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wineserver_bin" -p >"$wine_work/wineserver.log" 2>&1 || wine_fail "wineserver did not start"
    wine_say "creating a fresh Wine prefix"
    DISPLAY= timeout 180 "$wine64_bin" wineboot -i >"$wine_work/wineboot.log" 2>&1 ||
        { cat "$wine_work/wineboot.log" >&2; wine_fail "wineboot failed"; }
}

# The names the windows ask for, pointed at the fonts the Linux program uses, so that
# text keeps its face and size in a prefix without Windows fonts.
wine_fonts() {
    local reg="$wine_work/fonts.reg"
    python3 - "$reg" <<'EOF'
import sys
key = r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes"
subs = {"宋体": "WenQuanYi Zen Hei Mono", "SimSun": "WenQuanYi Zen Hei Mono",
        "MS Sans Serif": "Liberation Sans", "Times New Roman": "Liberation Serif"}
text = "Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n" % key
text += "".join('"%s"="%s"\r\n' % kv for kv in subs.items())
open(sys.argv[1], "wb").write(b"\xff\xfe" + text.encode("utf-16-le"))
EOF
    DISPLAY= "$wine64_bin" regedit /S "$(winpath "$reg")" >/dev/null 2>&1 ||
        wine_fail "could not import the font substitutes"
}

# While a program starts or opens a dialog, Wine creates and destroys windows. An xdotool
# search that asks about a window just as it goes dies of the X error (BadWindow) and
# finds nothing, so a search is only ever one try: it is repeated until the deadline, and
# a window found must still answer for its name. The X errors go to xdotool.log in the
# work folder, and a search that met them says so.
wine_xdotool_search() {
    local pattern="$1" errors="${wine_work:-${TMPDIR:-/tmp}}/xdotool.errors"
    wine_found="$(xdotool search --onlyvisible --name "$pattern" 2>"$errors")" || true
    if grep -q 'X Error' "$errors"; then
        wine_x_errors=$((wine_x_errors + 1))
        cat "$errors" >>"${wine_work:-${TMPDIR:-/tmp}}/xdotool.log"
        return 1
    fi
    return 0
}
wine_window() {
    local pattern="$1" deadline=$((SECONDS + $2)) pick="${3:-first}" id
    wine_x_errors=0
    while :; do
        if wine_xdotool_search "$pattern" && [ -n "$wine_found" ]; then
            if [ "$pick" = last ]; then id="$(tail -n1 <<<"$wine_found")"; else id="$(head -n1 <<<"$wine_found")"; fi
            if xdotool getwindowname "$id" >/dev/null 2>&1; then
                [ "$wine_x_errors" -eq 0 ] || wine_say "'$pattern': $wine_x_errors searches met an X error" \
                    "while Wine made or removed windows; searched again" >&2
                echo "$id"
                return 0
            fi
        fi
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}
wine_window_gone() {
    local pattern="$1" deadline=$((SECONDS + $2))
    wine_x_errors=0
    while :; do
        wine_xdotool_search "$pattern" && [ -z "$wine_found" ] && return 0
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

start_xvfb() {
    local fd_file="$wine_work/display"
    rm -f "$fd_file"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fd_file" \
        2>"$wine_work/xvfb.log" &
    wine_pids+=($!)
    for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
    [ -s "$fd_file" ] || wine_fail "Xvfb did not start"
    export DISPLAY=":$(head -n1 "$fd_file")"
    # Wine's desktop process, started by the programs run so far, has no display: only
    # programs of a new server session can create windows on this one.
    wine_restart_server
}

wine_restart_server() {
    "$wineserver_bin" -k >/dev/null 2>&1 || true
    "$wineserver_bin" -w >/dev/null 2>&1 || true
    "$wineserver_bin" -p >>"$wine_work/wineserver.log" 2>&1 || wine_fail "wineserver did not restart"
    # The session's service processes start with the first program and outlive it: start
    # them here, away from the output of any program that a caller reads to its end.
    timeout 60 "$wine64_bin" cmd /c exit >/dev/null 2>&1 </dev/null || wine_fail "wine does not start"
}

start_sim() {
    local link="$1"
    shift
    local sim="${K3VM5TD_SIM:-${K3VM5TD_BIN_DIR:-}/k3vm5td-sim}"
    [ -x "$sim" ] || wine_fail "the simulated module ($sim) is not built"
    rm -f "$link"
    "$sim" --link "$link" "$@" >"$link.out" 2>&1 &
    wine_pids+=($!)
    sim_pid=$!
    for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
    case "$(readlink -f "$link" || true)" in
        /dev/pts/*) ;;
        *) cat "$link.out" >&2; wine_fail "$link does not lead to a pseudo-terminal" ;;
    esac
}

map_com1() {
    local link="$1"
    "$wine64_bin" reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$link" /f >/dev/null 2>&1 ||
        wine_fail "could not map COM1"
    # Wine's mount manager reads the mapping when it starts: restart the server, then look
    # where COM1 really leads (by itself Wine maps COM1 to /dev/ttyS0).
    wine_restart_server
    local got want
    got="$(readlink -f "$WINEPREFIX/dosdevices/com1" || true)"
    want="$(readlink -f "$link")"
    [ "$got" = "$want" ] || wine_fail "COM1 leads to '$got', not to $want; not opening it"
    wine_say "COM1 -> $want"
}
