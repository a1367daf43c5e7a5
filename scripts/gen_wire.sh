#!/usr/bin/env bash
# Writes the page's wire types from the native records: builds `wire_types` and puts what it
# prints in ui/src/bridge/generated/wire.ts (checked by CTest as node_wire_types).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
cmake --build "$BUILD_DIR" --target wire_types
"$BUILD_DIR/wire_types" > ui/src/bridge/generated/wire.ts.new
mv ui/src/bridge/generated/wire.ts.new ui/src/bridge/generated/wire.ts
echo "wrote ui/src/bridge/generated/wire.ts"
