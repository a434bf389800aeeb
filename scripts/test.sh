#!/usr/bin/env bash
# Installs what is missing, builds bolk with its tests and runs every test:
# the native tests (also under AddressSanitizer/UndefinedBehaviorSanitizer, and the concurrency
# tests under ThreadSanitizer), the Windows build of the command layer under Wine, the model's
# and the page's tests under Node, and the end-to-end tests of the real program under Xvfb; as
# root, also the build on a bare Debian 12 (scripts/bare-debian.sh; BOLK_BARE_DEBIAN=0 skips it).
#
# Run as root (as CI does), the tests that bind the core's fixed ports each get a private network
# namespace, so nothing else on the machine can take their ports; otherwise they take turns.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

# Wine makes the Cyrillic folder names only under a UTF-8 locale, and no test may depend on the
# caller's one. C.UTF-8 is part of the C library: a bare Debian has it.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset LANGUAGE

# Everything at once, the Windows leg's packages too: one message if they cannot be installed.
bash scripts/deps.sh test windows

status=0
echo "== format"
bash scripts/check-format.sh || status=1

echo "== build"
# The tests are asked for by name: scripts/run.sh leaves them out of the same build folder.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOLK_WERROR=ON -DBOLK_BUILD_TESTS=ON >/dev/null
ninja -C build
cmake --build build --target package >/dev/null

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBOLK_WERROR=ON \
  -DBOLK_BUILD_SHELL=OFF -DBOLK_SANITIZE=address,undefined >/dev/null
ninja -C build-asan

echo "== build with ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBOLK_WERROR=ON \
  -DBOLK_BUILD_SHELL=OFF -DBOLK_SANITIZE=thread >/dev/null
ninja -C build-tsan

echo "== sanitizer runs"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir build-asan -L 'native|concurrency' \
  -j "$jobs" --output-on-failure || status=1
ctest --test-dir build-tsan -L concurrency -j "$jobs" --output-on-failure || status=1

echo "== the command layer for Windows, cross-compiled and run under Wine"
bash scripts/test-windows.sh build-mingw || status=1

echo "== all tests"
ctest --test-dir build -j "$jobs" --output-on-failure || status=1

if [ "$(id -u)" -eq 0 ] && [ "${BOLK_BARE_DEBIAN:-1}" != 0 ]; then
  echo "== the build on a bare Debian 12"
  bash scripts/bare-debian.sh || status=1
fi
exit $status
