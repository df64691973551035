#!/bin/sh
# Runs a test program on the X server of $DISPLAY with a system tray on it (trayer, a small panel
# with a tray), so the tray icon really appears. The tray is ended by its pid afterwards. Without
# trayer the program runs alone; the tests that need a tray skip themselves.
tray_pid=""
if command -v trayer >/dev/null 2>&1; then
  trayer --edge top --align right --widthtype request --height 24 --transparent false --tint 0x404040 \
    >/dev/null 2>&1 &
  tray_pid=$!
  # The tray takes its selection a moment after it starts.
  sleep 1
fi
"$@"
status=$?
if [ -n "$tray_pid" ]; then kill "$tray_pid" 2>/dev/null; wait "$tray_pid" 2>/dev/null; fi
exit $status
