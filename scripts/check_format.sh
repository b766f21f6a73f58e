#!/usr/bin/env bash
# Checks (or with --fix, rewrites) the format of the tracked C++ sources against .clang-format. The tree is
# formatted by clang-format 14; another major version formats some constructs differently, so the check is then
# skipped with a message rather than failing on lines nobody changed.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "format check skipped: clang-format is not installed"; exit 0
fi
major=$(clang-format --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
if [ "$major" != 14 ]; then
  echo "format check skipped: clang-format $major, the sources are formatted with clang-format 14"; exit 0
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
