#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format (with the root's
# .clang-format) makes of it; prints the places.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "format check: run clang-format -i on the files above" >&2
  exit 1
fi
echo "format check: ${#files[@]} files formatted"
