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

# The units under src/, each once (a few are built into two targets). They keep the
# build's precompiled header, which makes a unit about a third cheaper to check: build
# first.
db="$build/clang-tidy"
mkdir -p "$db"
python3 - "$build/compile_commands.json" "$root/src/" "$db/compile_commands.json" <<'EOF'
import json, os, re, sys
entries, src, out = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
seen, kept = set(), []
for e in entries:
    if e["file"].startswith(src) and e["file"] not in seen:
        seen.add(e["file"])
        kept.append(e)
for pch in {m for e in kept for m in re.findall(r"-include-pch -Xclang (\S+)", e["command"])}:
    if not os.path.exists(pch):
        sys.exit(f"{pch} is not built yet: build first (scripts/build.sh)")
json.dump(kept, open(out, "w"), indent=1)
EOF

run-clang-tidy-19 -clang-tidy-binary "$(command -v clang-tidy-19)" -p "$db" -j "$(nproc)" -quiet \
  -warnings-as-errors '*' "${2:-.*}"
