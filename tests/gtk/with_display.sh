#!/bin/sh
# Runs a command under its own session bus and virtual X display, so nothing started for the test outlives it.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$@"
