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

# What the page in ui/dist was built from: every file of ui/ but its packages and the
# bundle, the packages as installed, the Node.js and the variables that build it.
page_inputs() {
  (
    cd ui
    find . \( -path ./node_modules -o -path ./dist \) -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    sha256sum node_modules/.package-lock.json
    node --version
    env | LC_ALL=C grep -E '^(NODE_ENV|VITE_[A-Za-z0-9_]*)=' | LC_ALL=C sort || true
  ) | sha256sum
}
page_bundle() { (cd ui && find dist -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum); }

if [ -f ui/package.json ]; then
  phase "page build"
  # Built again only when its inputs or the bundle itself changed since the last build (the
  # stamp holds both): a page older than its sources is never embedded. The stamp goes
  # before the build and comes back after it, so a build that fails or is cut off leaves none.
  stamp=ui/node_modules/.vexa-page-build
  inputs="$(page_inputs)"
  if [ -f ui/dist/index.html ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs $(page_bundle)" ]; then
    echo "The page in ui/dist is up to date with its sources."
  else
    rm -f "$stamp"
    (cd ui && npm run build --silent)
    echo "$inputs $(page_bundle)" >"$stamp"
  fi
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
