#!/usr/bin/env bash
# UI tests: Vitest for the page's rules, then the browser journeys when a vexa binary is given.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh
. scripts/node_path.sh
cd ui
[ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund --loglevel=error
phase Vitest
npm test --silent
if [ -n "${VEXA_E2E_BIN:-}" ] && ls tests/e2e/*.journey.mjs >/dev/null 2>&1; then
  phase "browser journeys"
  failed=()
  for journey in tests/e2e/*.journey.mjs; do node "$journey" || failed+=("$(basename "$journey" .journey.mjs)"); done
  # Named once more at the end, where a log cut to its tail still shows them.
  if [ ${#failed[@]} -gt 0 ]; then
    echo "journeys that failed: ${failed[*]}"
    exit 1
  fi
fi
