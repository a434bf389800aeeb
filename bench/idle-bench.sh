#!/usr/bin/env bash
# Idle cost of the program, printed, not judged: CPU % of a core per process (the program, its
# web and network processes, the stand-in core) over DUR seconds in each of the states
# connected/disconnected x shown/hidden, once with WEBKIT_DISABLE_DMABUF_RENDERER=1 and once
# with the DMABUF renderer allowed; beside it, WebKitGTK's MiniBrowser showing the same page and
# a blank page for the same time. Each run prints the load average it ran under: on a shared
# machine the figures move with it.
# The program is measured twice per renderer: as a user runs it (started plainly, driven through
# its tray and its window's close button: the figures the idle goals are judged by) and through a
# WebDriver session (--automation), whose own traffic costs the program's process.
# Usage (the core's fixed ports need a private network namespace):
#   unshare --net sh -c 'ip link set lo up; bench/idle-bench.sh [build-dir]'   DUR=120 by default
# ONLY=regex measures only the states whose label matches; THREADS=1 adds each state's busiest
# threads (ms of CPU) by process and thread name. BOLK_BIN (as a user runs it) and
# BOLK_BINARY (through WebDriver) set to a copy of build/tests/bolk with the stand-in core
# "sing-box" beside it measure another build: two builds side by side, each in its own
# namespace, see the same load.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ -x "$build/bolk" ] || { echo "no $build/bolk: build the program first" >&2; exit 1; }
export BOLK_BUILD_DIR=$build DUR=${DUR:-120}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Tells whether the power button's water moves in a window no WebDriver session can look into.
cc -O2 -o "$tmp/idle-xgrab" "$here/bench/idle-xgrab.c" $(pkg-config --cflags --libs x11)
export IDLE_XGRAB=$tmp/idle-xgrab
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    node "$here/bench/idle-bench.js" "$here/ui" 2> >(grep -v '^dbus-daemon' >&2)
