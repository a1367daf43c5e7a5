#!/usr/bin/env bash
# Builds VEXA and runs every test: unit and peer tests under CTest, inside a private
# D-Bus session with its own gnome-keyring (the credential store), then the UI tests.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
export BUILD_DIR
export VEXA_PHASES="${VEXA_PHASES:-1}"
. scripts/phase.sh
. scripts/node_path.sh

bash scripts/build.sh

export VEXA_TEST_TMP="$(mktemp -d)"
trap 'rm -rf "$VEXA_TEST_TMP"' EXIT

rm -rf "$BUILD_DIR/reliability"
phase CTest
# Most tests spend a good part of their time waiting on child processes and sockets: two
# more jobs than cores keep the cores busy.
# clang-tidy over src/ takes about 13 minutes of two cores, more than the rest of CTest: it
# runs here only with VEXA_TIDY=1 (or alone: ctest -L tidy, scripts/clang_tidy.sh).
tidy=(-LE tidy)
[ "${VEXA_TIDY:-0}" = 1 ] && tidy=()
dbus-run-session -- bash scripts/with_keyring.sh \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${CTEST_JOBS:-$(( $(nproc) + 2 ))}" --timeout 300 "${tidy[@]}"

# The parsers of outside input under libFuzzer, a short bounded run of each target.
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
# A few unit tests of those parsers under the same sanitizers, with leak checking (built
# with the fuzz targets; the sanitized build of everything is scripts/test_sanitizers.sh).
phase "sanitized units"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "${FUZZ_BUILD_DIR:-build-fuzz}/sanitized_units" --gtest_brief=1

if [ -f ui/package.json ]; then
  # The browser journeys run against the vexa just built (screenshots in $BUILD_DIR/e2e).
  VEXA_E2E_BIN="$(cd "$BUILD_DIR" && pwd)/vexa"
  export VEXA_E2E_BIN
  dbus-run-session -- bash scripts/with_keyring.sh bash scripts/test_ui.sh
fi

# What the reliability checks measured: fuzzing, crash injection, the sweeps and the bridge table.
phase end
echo "== reliability summary"
cat "${FUZZ_BUILD_DIR:-build-fuzz}/reports/summary.txt"
cat "$BUILD_DIR"/reliability/*.txt 2>/dev/null || true
