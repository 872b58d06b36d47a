#!/usr/bin/env bash
# Takes a screenshot of the example gain plug-in's editor as the worker shows it: a display
# (Xvfb) and a Wine prefix of its own, `orvane-vst2 editor` on orvane_gain.dll, a picture of the
# screen cropped to the window, then everything stopped again.
#   scripts/editor-screenshot.sh [OUT.png]        (default docs/editor.png)
# Builds used: ORVANE_WINDOWS_BUILD_DIR (default build/windows) for the worker and the plug-in,
# ORVANE_CLI (default build/linux/orvane-vst2); the prefix is ORVANE_WINEPREFIX (default
# build/screenshot-prefix), whose Wine server is stopped at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
out=${1:-docs/editor.png}
windows_build=${ORVANE_WINDOWS_BUILD_DIR:-$root/build/windows}
cli=${ORVANE_CLI:-$root/build/linux/orvane-vst2}
export ORVANE_WINEPREFIX=${ORVANE_WINEPREFIX:-$root/build/screenshot-prefix}
# Debian's ImageMagick, not whatever else may be called convert on PATH.
convert=/usr/bin/convert

xvfb_pid=
cli_pid=
work=$(mktemp -d)
cleanup() {
  if [ -n "$cli_pid" ]; then kill -TERM "$cli_pid" 2>/dev/null || true; wait "$cli_pid" 2>/dev/null || true; fi
  scripts/wine-run --stop || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
# -br: a black root, so that the crop below finds the window.
Xvfb ":$display" -screen 0 1280x1024x24 -br -nolisten tcp </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# The prefix's server must start on this display.
scripts/wine-run --stop
scripts/wine-run --prepare

"$cli" editor "$windows_build/examples/plugins/orvane_gain.dll" --seconds 120 \
  --worker "$windows_build/orvane-vst2-worker.exe" --launcher "$root/scripts/wine-run" \
  >"$work/cli.out" 2>&1 &
cli_pid=$!
for _ in $(seq 600); do
  grep -q 'is open' "$work/cli.out" && break
  kill -0 "$cli_pid" 2>/dev/null || { cat "$work/cli.out" >&2; exit 1; }
  sleep 0.1
done
grep -q 'is open' "$work/cli.out" || { echo "the editor did not open" >&2; exit 1; }
sleep 2  # let the plug-in paint its panel

mkdir -p "$(dirname "$out")"
xwd -root -silent | "$convert" xwd:- -trim +repage -bordercolor black -border 24 "$out"

kill -TERM "$cli_pid"
wait "$cli_pid"
cli_pid=
echo "wrote $out"
