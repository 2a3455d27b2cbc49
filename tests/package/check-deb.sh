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
for f in usr/bin/k3vm5td usr/bin/k3vm5td-cli usr/bin/k3vm5td-sim \
         usr/share/applications/k3vm5td.desktop \
         usr/share/icons/hicolor/scalable/apps/k3vm5td.svg \
         usr/share/man/man1/k3vm5td.1.gz usr/share/man/man1/k3vm5td-cli.1.gz \
         usr/share/man/man1/k3vm5td-sim.1.gz \
         usr/share/bash-completion/completions/k3vm5td-cli \
         usr/share/doc/k3vm5td/copyright usr/share/doc/k3vm5td/changelog.gz; do
    [ -f "$root/$f" ] || fail "the package holds no /$f"
done

# The installed programs, from the scratch root.
cli_version="$("$root/usr/bin/k3vm5td-cli" --version)" || fail "k3vm5td-cli --version"
echo "$cli_version"
grep -qx "k3vm5td-cli $version" <<<"$cli_version" || fail "k3vm5td-cli --version: no version line"
grep -q "^Firmware images: " <<<"$cli_version" || fail "k3vm5td-cli --version: no image line"
app_version="$("$root/usr/bin/k3vm5td" --version)" || fail "k3vm5td --version"
echo "$app_version"
grep -qx "k3vm5td $version" <<<"$app_version" || fail "k3vm5td --version: no version line"
"$root/usr/bin/k3vm5td-sim" --help >/dev/null || fail "k3vm5td-sim --help"
man_cli="$(zcat "$root/usr/share/man/man1/k3vm5td-cli.1.gz")"
grep -q "flash" <<<"$man_cli" || fail "the CLI's man page"

desktop-file-validate "$root/usr/share/applications/k3vm5td.desktop" ||
    fail "desktop-file-validate"
grep -qx "Categories=Development;Electronics;" "$root/usr/share/applications/k3vm5td.desktop" ||
    fail "desktop entry categories"

# Dependencies: the libraries the binaries link, and what they load or name at run time.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for d in libqt6widgets6 libqt6serialport6 libc6 qt6-qpa-plugins fonts-wqy-zenhei \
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
