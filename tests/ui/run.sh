#!/bin/sh
# Runs the page's browser tests: installs the locked npm packages when they are
# missing, then every tests/ui/*.test.mjs with Node's test runner.
set -eu
root=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
cd "$root"
if ! cmp -s package-lock.json node_modules/.ruvo-installed-lock.json; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.ruvo-installed-lock.json
fi
# Two files at a time: each drives its own headless Chromium.
exec node --test --test-concurrency=2 tests/ui/
