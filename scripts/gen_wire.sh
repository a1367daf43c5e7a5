#!/usr/bin/env bash
# Writes the files generated from the native records: the page's wire types
# (ui/src/bridge/generated/wire.ts) and the event schemas (tests/node/schemas). Builds
# `wire_types`, which prints them; CTest's node_wire_types fails while one differs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/node_path.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake --build "$BUILD_DIR" --target wire_types
"$BUILD_DIR/wire_types" > "$BUILD_DIR/wire_files.json"
node -e '
const fs = require("fs");
const path = require("path");
const files = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
for (const [file, text] of Object.entries(files)) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  console.log("wrote " + file);
}' "$BUILD_DIR/wire_files.json"
