#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root (dpkg-deb -x) and checks it:
# the installed programs run and report their version, the desktop entry is valid, the
# dependencies and the description are right, and lintian reports no error.
#
#   tests/package/check-deb.sh SOURCE_DIR
set -euo pipefail
src="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! "$src/scripts/package" >"$scratch/package.log" 2>&1; then
    cat "$scratch/package.log" >&2
    fail "scripts/package"
fi
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$src/build-package/CMakeCache.txt")"
deb="$src/dist/k3vm5td_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb"
echo "package: $deb"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/k3vm5td usr/bin/k3vm5td-cli usr/bin/k3vm5td-sim usr/bin/k3vm5td-station \
         usr/share/applications/k3vm5td.desktop usr/share/applications/k3vm5td-station.desktop \
         usr/share/icons/hicolor/scalable/apps/k3vm5td.svg \
         usr/share/man/man1/k3vm5td.1.gz usr/share/man/man1/k3vm5td-cli.1.gz \
         usr/share/man/man1/k3vm5td-sim.1.gz \
         usr/share/bash-completion/completions/k3vm5td-cli \
         usr/share/doc/k3vm5td/copyright usr/share/doc/k3vm5td/changelog.gz \
         usr/share/doc/k3vm5td/README.md; do
    [ -f "$root/$f" ] || fail "the package holds no /$f"
done

# The README links nothing that the package does not hold: no pictures, no source files.
if grep -nE '\]\([^)#:]+\)' "$root/usr/share/doc/k3vm5td/README.md"; then
    fail "the packaged README.md links files that are not in the package"
fi

# The installed programs, from the scratch root.
cli_version="$("$root/usr/bin/k3vm5td-cli" --version)" || fail "k3vm5td-cli --version"
echo "$cli_version"
grep -qx "k3vm5td-cli $version" <<<"$cli_version" || fail "k3vm5td-cli --version: no version line"
grep -q "^Firmware images: " <<<"$cli_version" || fail "k3vm5td-cli --version: no image line"
app_version="$("$root/usr/bin/k3vm5td" --version)" || fail "k3vm5td --version"
echo "$app_version"
grep -qx "k3vm5td $version" <<<"$app_version" || fail "k3vm5td --version: no version line"
"$root/usr/bin/k3vm5td-sim" --help >/dev/null || fail "k3vm5td-sim --help"
station_version="$("$root/usr/bin/k3vm5td-station" --version)" || fail "k3vm5td-station --version"
grep -qx "k3vm5td-station $version" <<<"$station_version" ||
    fail "k3vm5td-station --version: no version line"

# The man pages: the sections each must have, and what a user must find in them
# (a section heading is a roff .SH line; "|" separates the entries).
man_sections=(
    "k3vm5td|NAME|SYNOPSIS|OPTIONS|SERIAL PORTS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES"
    "k3vm5td-cli|NAME|SYNOPSIS|COMMANDS|OPTIONS|REGISTERS|SERIAL PORTS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES"
    "k3vm5td-sim|NAME|SYNOPSIS|OPTIONS|REGISTER MAP|EXIT STATUS|EXAMPLES")
man_mentions=(
    "k3vm5td|--trace|K3VM5TD_COM1|XDG_CONFIG_HOME|ports.conf|R2WB_6HC.ini|dialout|k3vm5td-sim --demo --link"
    "k3vm5td-cli|--allow-placeholder|--force|--verify|--json|Y00|0x10|K3VM5TD_COM1|XDG_CONFIG_HOME|ports.conf|dialout|worst port|k3vm5td-sim --link|counted from 0|-r 15|0xFFFFFFFF|help flash|help registers|10k+6"
    "k3vm5td-sim|--set|--inputs|18080|exception 02|K3VM5TD_COM1=/tmp/com1 k3vm5td|dialout|--demo|-m 8n1")
for entry in "${man_sections[@]}"; do
    IFS='|' read -r -a want <<<"$entry"
    page="$root/usr/share/man/man1/${want[0]}.1.gz"
    for section in "${want[@]:1}"; do
        zcat "$page" | grep -qx "\.SH \"\?$section\"\?" ||
            fail "the man page of ${want[0]} has no section $section"
    done
    # groff renders it without a warning.
    warnings="$(zcat "$page" | preconv -e UTF-8 | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)"
    [ -z "$warnings" ] || fail "groff warns of ${want[0]}.1: $warnings"
done
for entry in "${man_mentions[@]}"; do
    IFS='|' read -r -a want <<<"$entry"
    text="$(zcat "$root/usr/share/man/man1/${want[0]}.1.gz" | LC_ALL=C.UTF-8 MANWIDTH=200 \
            man -l - 2>/dev/null)"
    for word in "${want[@]:1}"; do
        grep -qF -- "$word" <<<"$text" || fail "the man page of ${want[0]} does not mention $word"
    done
done

# Completion: flash offers both kinds of image file and its options.
completion="$(bash -c '
    _init_completion() { cur="${COMP_WORDS[COMP_CWORD]}"; prev="${COMP_WORDS[COMP_CWORD-1]}";
                         words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
    _filedir() { COMPREPLY=("files:$1"); }
    source "$1"
    comp() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _k3vm5td_cli;
             echo "${COMPREPLY[*]}"; }
    comp k3vm5td-cli flash ""; comp k3vm5td-cli flash --; comp k3vm5td-cli run ""
' _ "$root/usr/share/bash-completion/completions/k3vm5td-cli")"
echo "completion: $completion"
for word in "files:@(bin|hex)" --force --allow-placeholder --json Y00; do
    grep -qF -- "$word" <<<"$completion" || fail "bash completion does not offer $word"
done

for entry in k3vm5td k3vm5td-station; do
    desktop-file-validate "$root/usr/share/applications/$entry.desktop" ||
        fail "desktop-file-validate $entry.desktop"
done
grep -qx "Exec=k3vm5td-station" "$root/usr/share/applications/k3vm5td-station.desktop" ||
    fail "the station's desktop entry does not start k3vm5td-station"
grep -qx "Categories=Development;Electronics;" "$root/usr/share/applications/k3vm5td.desktop" ||
    fail "desktop entry categories"

# Dependencies: the libraries the binaries link, and what they load or name at run time.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for d in libqt6widgets6 libqt6serialport6 libc6 qt6-qpa-plugins qt6-translations-l10n fonts-wqy-zenhei \
         fonts-liberation2; do
    grep -qE "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d"
done
description="$(dpkg-deb -f "$deb" Description)"
if grep -q "PLACEHOLDERS" <<<"$app_version"; then
    grep -q "WARNING: this build carries PLACEHOLDER firmware images" <<<"$description" ||
        fail "the description does not warn of the placeholder images"
else
    ! grep -q "PLACEHOLDER" <<<"$description" || fail "the description warns of placeholders"
fi

# lintian: no error; warnings are listed.
lintian_out="$scratch/lintian.txt"
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$lintian_out" 2>&1; then
    cat "$lintian_out"
    fail "lintian reports errors (or did not run)"
fi
cat "$lintian_out"
echo "package: all checks passed"
