#!/usr/bin/env bash
# Builds and starts VEXA. Extra arguments go to the program (for example --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec "${BUILD_DIR:-build}/vexa" "$@"
