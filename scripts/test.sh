#!/usr/bin/env bash
# Installs what is missing, builds bolk with its tests and runs every test:
# the native tests (also under AddressSanitizer/UndefinedBehaviorSanitizer, and the concurrency
# tests under ThreadSanitizer), the Windows build of the command layer under Wine, the model's
# and the page's tests under Node, and the end-to-end tests of the real program under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/deps.sh

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOLK_WERROR=ON >/dev/null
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

status=0
echo "== sanitizer runs"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir build-asan -L 'native|concurrency' \
  -j "$jobs" --output-on-failure || status=1
ctest --test-dir build-tsan -L concurrency -j "$jobs" --output-on-failure || status=1

echo "== the command layer for Windows, cross-compiled and run under Wine"
bash scripts/test-windows.sh build-mingw || status=1

echo "== all tests"
ctest --test-dir build -j "$jobs" --output-on-failure || status=1
exit $status
