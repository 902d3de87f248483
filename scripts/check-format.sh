#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format (clang-format 14, Debian's default).
# With --fix, rewrites them instead.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tools/*.cpp' 'tools/*.hpp' 'tests/unit/*.cpp' \
  'tests/windows/*.cpp' 'tests/fuzz/*.cpp' 'tests/fuzz/*.hpp' 'bench/*.cpp')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if clang-format --dry-run -Werror "${files[@]}"; then
  echo "format: ${#files[@]} files follow .clang-format"
else
  echo "format: run scripts/check-format.sh --fix" >&2
  exit 1
fi
