#!/usr/bin/env bash
# Runs clang-tidy-19 with .clang-tidy over our own sources (src/), from the build's
# compilation database, one unit per core; fails on any finding. CTest runs it as
# `clang_tidy`. Usage: scripts/clang_tidy.sh [build dir, default build] [file regex].
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
for tool in clang-tidy-19 run-clang-tidy-19; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: install the Debian package clang-tidy-19 (scripts/setup.sh does)" >&2
    exit 1
  fi
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure and build first (scripts/build.sh)" >&2
  exit 1
fi

# The units under src/, each once, from the build's compilation database (scripts/tidy_units.py
# says which keep the build's precompiled header): build first.
db="$build/clang-tidy"
mkdir -p "$db"
python3 "$root/scripts/tidy_units.py" "$build/compile_commands.json" "$root" "$db/compile_commands.json"

run-clang-tidy-19 -clang-tidy-binary "$(command -v clang-tidy-19)" -p "$db" -j "$(nproc)" -quiet \
  -warnings-as-errors '*' "${2:-.*}"
