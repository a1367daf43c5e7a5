#!/usr/bin/env bash
# Configures and builds VEXA (and the UI bundle when its sources are present). With --app it
# builds only what the app needs to start (the page, vexa, vexa-guard, the window module);
# without, everything the tests and benchmarks need too.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
scope=all
[ "${1:-}" = --app ] && scope=app
# Lets ccache reuse objects built with precompiled headers.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
. scripts/phase.sh
. scripts/node_path.sh

installed() { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ]; }

phase "npm installs"
if [ -f ui/package.json ]; then
  bash scripts/setup_node.sh --check
  (cd ui && { installed || npm ci --no-audit --no-fund --loglevel=error; })
fi

# The tests' packages install while the page and the C++ build go on.
installs=()
if [ "$scope" = all ] && [ -f tests/node/package.json ]; then
  (cd tests/node && { installed || npm ci --no-audit --no-fund --loglevel=error; }) &
  installs+=($!)
fi

# The CLI agents the tests run: their install scripts never run; the tests start the native
# binary of each package's platform package directly.
if [ "$scope" = all ] && [ -f tests/cli_agents/package.json ]; then
  (cd tests/cli_agents && { installed || npm ci --ignore-scripts --no-audit --no-fund --loglevel=error; }) &
  installs+=($!)
fi

# The git hook managers the attack tests run inside approved commits, their install scripts
# never run (lefthook's would install hooks; the tests start its platform binary directly).
if [ "$scope" = all ] && [ -f tests/hook_managers/package.json ]; then
  (cd tests/hook_managers && { installed || npm ci --ignore-scripts --no-audit --no-fund --loglevel=error; }) &
  installs+=($!)
fi

if [ -f ui/package.json ]; then
  phase "page build"
  (cd ui && npm run build --silent)
fi

phase configure
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DVEXA_DEBUG_INFO="${VEXA_DEBUG_INFO:--g1}" -DVEXA_BUILD_BENCH="${VEXA_BUILD_BENCH:-ON}" >/dev/null
phase "C++ build"
if [ "$scope" = app ]; then
  # vexa depends on vexa-guard and the window module.
  cmake --build "$BUILD_DIR" --target vexa
else
  cmake --build "$BUILD_DIR"
fi
for pid in "${installs[@]}"; do wait "$pid"; done
