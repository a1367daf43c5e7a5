#!/usr/bin/env bash
# Formats the C++ of src/, tests/, bench/ and fuzz/ with clang-format-19 and .clang-format.
# With --check it changes nothing and fails on any file that is not formatted (CTest runs
# it so, as `clang_format`).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format-19 >/dev/null; then
  echo "clang-format-19 is missing: install the Debian package clang-format-19 (scripts/setup.sh does)" >&2
  exit 1
fi

git rev-parse --is-inside-work-tree >/dev/null
# Tracked files and new ones not ignored, so a file not yet added is checked too.
files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')

if [ "${1:-}" = "--check" ]; then
  # The names of the files that would change; `clang-format-19 --dry-run FILE` shows where.
  unformatted="$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" sh -c \
    'for f; do clang-format-19 --dry-run -Werror "$f" 2>/dev/null || echo "$f"; done' sh | sort)"
  if [ -n "$unformatted" ]; then
    echo "$unformatted"
    echo "$(echo "$unformatted" | wc -l) of ${#files[@]} files are not formatted: bash scripts/format.sh formats them" >&2
    exit 1
  fi
  echo "${#files[@]} files formatted"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format-19 -i
fi
