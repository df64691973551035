#!/bin/sh
# Runs a test program under a private Xvfb display with Qt's X11 platform.
# Exit 77 (skipped) when Xvfb is not installed.
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v Xvfb >/dev/null 2>&1; then
  echo "xvfb-run or Xvfb not installed: skipped"
  exit 77
fi
QT_QPA_PLATFORM=xcb exec xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" "$@"
