#!/bin/sh
# Runs the page's browser tests: installs the locked npm packages when they are
# missing, then every tests/ui/*.test.mjs with Node's test runner.
set -eu
root=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
cd "$root"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund
fi
# Two files at a time: each drives its own headless Chromium.
exec node --test --test-concurrency=2 tests/ui/
