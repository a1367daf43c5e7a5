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
tidy=
trap '[ -z "$tidy" ] || kill -TERM -- "-$tidy" 2>/dev/null; rm -rf "$VEXA_TEST_TMP"' EXIT

rm -rf "$BUILD_DIR/reliability"
phase CTest
# clang-tidy runs beside the steps after this one (below). Where the tests labelled root (a
# part of them acts as another user) run as root after this run, as .ci/run does when run
# as root, this run leaves them out (VEXA_ROOT_TESTS_LATER=1).
exclude=tidy
[ "${VEXA_ROOT_TESTS_LATER:-0}" = 0 ] || exclude="tidy|root"
# Most tests spend a good part of their time waiting on child processes and sockets: two
# more jobs than cores keep the cores busy.
dbus-run-session -- bash scripts/with_keyring.sh \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${CTEST_JOBS:-$(( $(nproc) + 2 ))}" --timeout 300 -LE "$exclude"

# clang-tidy over src/ (scripts/clang_tidy.sh, CTest's clang_tidy) takes about 12 minutes of
# two cores: it runs beside the steps below, and its result is read at the end. In a session
# of its own it is a scheduling group of its own where the kernel groups by session
# (autogroup): it then shares the cores with those steps rather than taking only what they
# leave, which keeps it from being left whole for the end. VEXA_TIDY=0 leaves it out.
tidy_log="$BUILD_DIR/clang-tidy.log"
if [ "${VEXA_TIDY:-1}" != 0 ]; then
  tidy_start="$(date +%s)"
  setsid chrt --idle 0 timeout 3600 bash scripts/clang_tidy.sh "$BUILD_DIR" >"$tidy_log" 2>&1 &
  tidy=$!
fi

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

if [ -n "$tidy" ]; then
  phase "clang-tidy (what is left)"
  status=0
  wait "$tidy" || status=$?
  tidy=
  if [ "$status" != 0 ]; then
    cat "$tidy_log"
    echo "clang-tidy failed (exit $status; its output above, also in $tidy_log)"
    exit 1
  fi
  echo "clang-tidy: no findings over src/ ($(($(date +%s) - tidy_start)) s from its start)"
fi

# What the reliability checks measured: fuzzing, crash injection, the sweeps and the bridge table.
phase end
echo "== reliability summary"
cat "${FUZZ_BUILD_DIR:-build-fuzz}/reports/summary.txt"
cat "$BUILD_DIR"/reliability/*.txt 2>/dev/null || true
