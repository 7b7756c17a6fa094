#!/usr/bin/env bash
# Runs one page test file with node --test, or skips it (exit 77) when what it needs is missing:
# scripts/setup installs Debian's chromium headless shell and runs npm ci here.
set -euo pipefail
cd "$(dirname "$0")"
chromium="${KORVANE_CHROMIUM:-/usr/bin/chromium-headless-shell}"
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
# node counts a skipped suite as neither passed nor skipped, and exits 0 when anything skipped: the
# TAP copy of the report says which tests and suites skipped, and any makes the entry a skip.
tap=$(mktemp)
trap 'rm -f "$tap"' EXIT
status=0
node --test --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$tap" "$@" || status=$?
if [ "$status" = 0 ] && grep -q '^ *ok [0-9]* - .* # SKIP' "$tap"; then
  echo "page tests skipped:"
  sed -n 's/^ *ok [0-9]* - \(.*\) # SKIP\(.*\)$/  \1:\2/p' "$tap"
  exit 77
fi
exit "$status"
