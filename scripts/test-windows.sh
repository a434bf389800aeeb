#!/usr/bin/env bash
# The Windows leg: cross-compiles the command layer, its tests, the test driver and the Windows
# stand-in core with MinGW-w64 (64-bit) and runs the tests under Wine in a fresh, private Wine
# prefix, against loopback servers on the Linux side.
#
#   scripts/test-windows.sh [build-dir]        (default: build-mingw)
#
# Environment: BOLK_WINE_TIMEOUT (seconds for the whole test run, default 1800).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-mingw}
jobs=$(nproc)

bash scripts/deps.sh windows
# Wine makes the Cyrillic folder names of the tests only under a UTF-8 locale.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset LANGUAGE

phase() { echo "== $1 (at ${SECONDS}s)"; }

phase "cross-compile ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOLK_WERROR=ON -DBOLK_BUILD_SHELL=OFF >/dev/null
ninja -C "$build"

# A prefix of its own: the tests change the user's registry (proxy settings, profile folders).
prefix=$(mktemp -d /tmp/bolk-wine.XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers (nothing here needs .NET or HTML), no windows.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
broker_pid=
cleanup() {
  set +e
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null
    wait "$broker_pid" 2>/dev/null
  fi
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

# Wine's background services are started once here, with their output sent away: started later
# by a test, they would inherit its output pipe and keep ctest waiting for them.
phase "Wine prefix $prefix"
timeout 60 wineserver -p
timeout 300 wine wineboot -i >/dev/null 2>&1

# The loopback servers run on the Linux side; the Windows tests ask this broker for them.
broker_port_file=$prefix/broker-port
python3 tests/support/server_broker_win.py --port-file "$broker_port_file" &
broker_pid=$!
for _ in $(seq 100); do [ -s "$broker_port_file" ] && break; sleep 0.1; done
export BOLK_SERVER_BROKER_PORT
BOLK_SERVER_BROKER_PORT=$(cat "$broker_port_file")

phase "tests under Wine"
status=0
timeout "${BOLK_WINE_TIMEOUT:-1800}" ctest --test-dir "$build" -j "$jobs" --output-on-failure || status=1
phase "done"
exit $status
