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
  # A journey spends most of its time waiting on vexa, the stand-in model and the browser,
  # and each has its own home, ports and browser profile: they run a lane a core (at most
  # four; VEXA_E2E_LANES sets it). Each one's output is printed whole when it ends.
  lanes="${VEXA_E2E_LANES:-$(nproc)}"
  [ "$lanes" -le 4 ] || lanes=4
  logs="$(mktemp -d)"
  trap 'rm -rf "$logs"' EXIT
  export logs
  # shellcheck disable=SC2016 # expanded by the lane's shell
  printf '%s\n' tests/e2e/*.journey.mjs | xargs -d '\n' -P "$lanes" -I{} bash -c '
    name="$(basename "$1" .journey.mjs)"
    node "$1" >"$logs/$name.log" 2>&1 || echo "$name" >>"$logs/failed"
    flock "$logs/print" cat "$logs/$name.log"' _ {}
  # Named once more at the end, where a log cut to its tail still shows them.
  if [ -s "$logs/failed" ]; then
    echo "journeys that failed: $(sort "$logs/failed" | paste -sd' ')"
    exit 1
  fi
fi
