#!/usr/bin/env bash
# Builds VEXA with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# the C++ suite (CTest) there. Extra arguments go to ctest (e.g. -R 'Json|Sse').
# A whole second build: too long for CI's two cores, so it is run by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
. scripts/node_path.sh
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

if [ -f ui/package.json ] && [ ! -f ui/dist/index.html ]; then
  (cd ui && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; } && npm run build --silent)
fi
if [ -f tests/node/package.json ] && [ ! -d tests/node/node_modules ]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi

CC=clang-19 CXX=clang++-19 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_BUILD_BENCH=OFF \
  -DVEXA_WITH_WINDOW=OFF -DVEXA_TEST_DEBUG_INFO=-gline-tables-only -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_C_FLAGS="$SAN" \
  -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN" -DCMAKE_MODULE_LINKER_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD_DIR"

export VEXA_TEST_TMP="$(mktemp -d)"
trap 'rm -rf "$VEXA_TEST_TMP"' EXIT
# Children (vexa, helper programs) inherit these, leak checking included: what is still
# reachable at exit (the process-wide runtime, caches) is not reported, only lost memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Tests that measure resident memory skip that bound: freed memory stays in ASan's quarantine.
export VEXA_SANITIZED=1
dbus-run-session -- bash scripts/with_keyring.sh \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${CTEST_JOBS:-$(nproc)}" --timeout 900 "$@"
