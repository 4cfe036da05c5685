#!/usr/bin/env bash
# Screenshots of every page of the main window under a virtual X server (Xvfb):
#   tests/ui/screenshot.sh [output-dir] [build-dir]
# Needs the xvfb package and a built formshots tool (cmake --build --preset release).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/screenshots}
build=${2:-$root/build/release}
tool=$build/tests/ui/formshots
[ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
done
export DISPLAY=$display QT_QPA_PLATFORM=xcb KESTRIX_SIM_CONFIG=
"$tool" "$out" 1280 800
"$tool" "$out" 1280 800 dark
