#!/bin/sh
# Runs a command on the X server named by DISPLAY, or on a private one when none is set.
# wine keeps one desktop per wine server, drawn by the display of the process that started it:
# a run of the Windows suites therefore sets DISPLAY once for all of them (scripts/test.sh),
# and a test started on its own gets a server of its own.
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
# -noreset: the server stays up between clients, as a desktop's does.
exec xvfb-run -a -s "-screen 0 1280x720x24 -noreset" "$@"
