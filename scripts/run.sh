#!/usr/bin/env bash
# Installs what is missing, builds bolk and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
# Without the tests: their tool chain (GoogleTest and the rest) is not installed for this.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOLK_BUILD_TESTS=OFF >/dev/null
ninja -C build bolk
exec ./build/bolk "$@"
