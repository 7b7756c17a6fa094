#!/usr/bin/env bash
# Runs one page test file with node --test, or skips it (exit 77) when what it needs is missing:
# scripts/setup installs Debian's chromium and runs npm ci here.
set -euo pipefail
cd "$(dirname "$0")"
chromium="${KORVANE_CHROMIUM:-/usr/bin/chromium}"
if ! command -v node >/dev/null; then
  echo "page tests skipped: node is not installed (run scripts/setup)"
  exit 77
fi
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ] || [ ! -d node_modules/eslint ]; then
  echo "page tests skipped: tests/page/node_modules is missing (run scripts/setup, or npm ci in tests/page)"
  exit 77
fi
if [ ! -x "$chromium" ]; then
  echo "page tests skipped: no browser at $chromium (run scripts/setup)"
  exit 77
fi
exec node --test --test-reporter=spec "$@"
