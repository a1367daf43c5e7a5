#!/usr/bin/env bash
# Builds what the app needs to start (not the tests) and starts VEXA. Extra arguments go to
# the program (for example --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --app
exec "${BUILD_DIR:-build}/vexa" "$@"
