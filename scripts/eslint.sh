#!/usr/bin/env bash
# Lints the page and its tests with ESLint and ui/eslint.config.js (CTest runs it as `eslint`).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/node_path.sh
cd ui
if [ ! -f node_modules/eslint/bin/eslint.js ]; then
  echo "eslint is missing: install the page's npm packages (cd ui && npm ci), which include eslint" >&2
  exit 1
fi
exec node node_modules/eslint/bin/eslint.js .
