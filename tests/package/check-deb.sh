#!/usr/bin/env bash
# Checks the Debian package that `cmake --build <build> --target package` wrote: its files,
# its dependencies, and that the installed command finds its folder (where the core goes).
set -euo pipefail
build=$1
deb=$(ls "$build"/bolk_*.deb | head -n 1)
contents=$(dpkg-deb -c "$deb")
fail() { echo "FAIL: $*"; exit 1; }
for f in ./usr/lib/bolk/bolk ./usr/share/applications/bolk.desktop \
         ./usr/share/icons/hicolor/32x32/apps/bolk.png ./usr/share/icons/hicolor/128x128/apps/bolk.png \
         ./usr/share/icons/hicolor/256x256/apps/bolk.png ./usr/share/icons/hicolor/scalable/apps/bolk.svg; do
  grep -q " $f\$" <<<"$contents" || fail "missing $f"
done
grep -q ' ./usr/bin/bolk -> ../lib/bolk/bolk$' <<<"$contents" || fail "no /usr/bin/bolk link"
depends=$(dpkg-deb -f "$deb" Depends)
for d in fonts-noto-color-emoji libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
[ "$(readlink -f "$root/usr/bin/bolk")" = "$root/usr/lib/bolk/bolk" ] || fail "link does not resolve"
echo "package ok: $deb"
