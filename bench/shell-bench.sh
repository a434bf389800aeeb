#!/usr/bin/env bash
# Figures for the desktop program, printed, not judged: time from process start to the page's load
# finished, and the idle memory (PSS of the program and its WebKit processes), each beside
# WebKitGTK's MiniBrowser loading the same page (ui/index.html) in the same run, as ratios.
# Usage: bench/shell-bench.sh [build-dir]   (default: build). RUNS=5 IDLE_MS=5000 to change.
# Runs under its own Xvfb and session bus.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bolk=$build/bolk
[ -x "$bolk" ] || { echo "no $bolk: build the program first" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The probe that reports the first finished page load, the same way for both programs.
cc -O2 -shared -fPIC -o "$tmp/loadprobe.so" "$here/bench/shell-bench-loadprobe.c" \
   $(pkg-config --cflags --libs webkit2gtk-4.1) -ldl

xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    node "$here/bench/shell-bench.js" "$bolk" "$tmp/loadprobe.so" "$here/ui" 2> >(grep -v '^dbus-daemon' >&2)
