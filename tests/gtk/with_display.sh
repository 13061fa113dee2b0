#!/bin/sh
# Runs a command under its own session bus and virtual X display, so nothing started for the test outlives it.
# Xvfb picks a free display number itself (-displayfd): several of these run at once under CTest, and choosing a
# number from the lock files first (as xvfb-run -a does) races.
set -u
if [ -z "${RUVO_WITH_DISPLAY_INNER:-}" ]; then
  RUVO_WITH_DISPLAY_INNER=1 exec dbus-run-session -- "$0" "$@"
fi
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 300 ]; do
  kill -0 "$xvfb" 2>/dev/null || { cat "$dir/xvfb.log" >&2; exit 1; }
  sleep 0.1; i=$((i + 1))
done
[ -s "$dir/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
unset RUVO_WITH_DISPLAY_INNER
"$@"
