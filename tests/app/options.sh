#!/usr/bin/env bash
# The program's command line as a user meets it, with no display at all: --help and
# --version answer, and a wrong option is refused with a message and exit code 2 before
# the toolkit starts (which would otherwise abort for want of a display).
#
#   tests/app/options.sh PATH/TO/k3vm5td
set -uo pipefail
program="$1"
out="$(mktemp)" err="$(mktemp)"
trap 'rm -f "$out" "$err" "$out.trace"' EXIT
failures=0 passes=0

# matches FILE PATTERN: a line of FILE matches; the pattern "" asks for an empty file.
matches() { if [ -z "$2" ]; then [ ! -s "$1" ]; else grep -qE "$2" "$1"; fi; }

# expect CODE STDOUT-PATTERN STDERR-PATTERN ARGS...
expect() {
    local code="$1" want_out="$2" want_err="$3"; shift 3
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" "$@" >"$out" 2>"$err"
    local got=$?
    local ok=1
    [ "$got" -eq "$code" ] || ok=0
    matches "$out" "$want_out" || ok=0
    matches "$err" "$want_err" || ok=0
    if [ "$ok" -eq 1 ]; then
        echo "PASS: k3vm5td $* -> exit $got"
        passes=$((passes + 1))
    else
        echo "FAIL: k3vm5td $*: exit $got (want $code)"
        echo "  stdout: $(head -c 300 "$out")"
        echo "  stderr: $(head -c 300 "$err")"
        failures=$((failures + 1))
    fi
}

expect 0 '^Usage: k3vm5td' '' --help
expect 0 '^Usage: k3vm5td' '' -h
# How to point the window at the simulated module.
expect 0 'K3VM5TD_COM1=/tmp/com1 k3vm5td' '' --help
expect 0 'ports\.conf' '' --help
expect 0 '1\.50' '' --version
expect 2 '' "^k3vm5td: unknown option '--bogus'$" --bogus
expect 2 '' "^try 'k3vm5td --help'$" --bogus
expect 2 '' "^k3vm5td: unknown option '--trce'$" --trce "$out.trace"
expect 2 '' "^k3vm5td: --trace needs a FILE$" --trace
expect 2 '' "^k3vm5td: unexpected argument 'COM3'$" COM3
if [ -e "$out.trace" ]; then
    echo "FAIL: a trace file was written"
    failures=$((failures + 1))
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
