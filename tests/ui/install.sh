#!/bin/sh
# Installs the locked npm packages (ESLint, playwright-core) when node_modules does not hold
# exactly the locked set. CTest runs it as the fixture ui.npm before any page test.
set -eu
root=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
cd "$root"
if ! cmp -s package-lock.json node_modules/.ruvo-installed-lock.json; then
  npm ci --no-audit --no-fund < /dev/null
  cp package-lock.json node_modules/.ruvo-installed-lock.json
fi
