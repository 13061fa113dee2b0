#!/bin/sh
# Runs the page's browser tests by hand: installs the locked npm packages when they are
# missing, then every tests/ui/*.test.mjs with Node's test runner. CTest runs each file as
# its own entry (ui.<file>) instead.
set -eu
root=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
cd "$root"
sh tests/ui/install.sh
# Two files at a time: each drives its own headless Chromium.
exec node --test --test-concurrency=2 tests/ui/
