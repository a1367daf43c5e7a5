#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 19, ASan+UBSan) into build-fuzz/ and runs each
# for a bounded time from its seed corpus. New inputs go to a scratch corpus, crashes to
# build-fuzz/artifacts/. Usage: scripts/fuzz.sh [seconds per target, default 20] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-20}"
shift || true
FUZZ_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
. scripts/phase.sh

phase "fuzz build"
CC=clang-19 CXX=clang++-19 cmake -S fuzz -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$FUZZ_DIR"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

phase "fuzz runs"
mkdir -p "$FUZZ_DIR/artifacts" "$FUZZ_DIR/reports"
summary="$FUZZ_DIR/reports/summary.txt"
: >"$summary"
failed=0
for t in "${targets[@]}"; do
  work="$FUZZ_DIR/corpus-run/$t"
  rm -rf "$work" && mkdir -p "$work"
  log="$FUZZ_DIR/reports/$t.log"
  rc=0
  ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)" ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$FUZZ_DIR/fuzz_$t" "$work" "fuzz/corpus/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
    -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$FUZZ_DIR/artifacts/$t-" \
    >"$log" 2>&1 || rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  crashes=0
  if [ "$rc" -ne 0 ]; then
    crashes=1
    failed=1
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -5 >&2 || true
  fi
  printf 'fuzz %-18s execs %-10s crashes %s\n' "$t" "${execs:-0}" "$crashes" | tee -a "$summary"
done
exit $failed
