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
  # One clang-format run per 100 files; each names the lines that would change, and so the
  # files: `clang-format-19 --dry-run FILE` shows where.
  status=0
  report="$(printf '%s\0' "${files[@]}" | xargs -0 -n 100 -P "$(nproc)" clang-format-19 --dry-run -Werror 2>&1 >/dev/null)" ||
    status=$?
  unformatted="$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)"
  if [ -n "$unformatted" ]; then
    echo "$unformatted"
    echo "$(echo "$unformatted" | wc -l) of ${#files[@]} files are not formatted: bash scripts/format.sh formats them" >&2
    exit 1
  fi
  if [ "$status" != 0 ]; then
    echo "$report"
    echo "clang-format-19 failed (exit $status)" >&2
    exit 1
  fi
  echo "${#files[@]} files formatted"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format-19 -i
fi
