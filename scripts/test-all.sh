#!/usr/bin/env bash
# Builds every preset and runs every test: the native unit tests (with AddressSanitizer and
# UndefinedBehaviorSanitizer), the Windows-side tests under Wine, the end-to-end tests that
# drive the worker under Wine (with an Xvfb display for the editor window), a build against an
# installed prefix, the LV2 bridge in real LV2 hosts, and the Python package's tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs=$(nproc)

scripts/build.sh
cmake --preset linux
cmake --build --preset linux -j "$jobs"

# A display of our own for the editor windows, larger than the largest editor size.
xvfb_pid=
cleanup() {
  scripts/wine-run --stop || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 8704x8704x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# The tests' prefix, named for the tool too: it keeps the Wine sessions it makes for editors
# inside it.
export ORVANE_WINEPREFIX=${ORVANE_WINEPREFIX:-$PWD/build/wine-prefix}

# The prefix's server keeps the desktop size of the display it started on: a server left running
# by a benchmark (no display) would clamp the editor tests' windows to 1024 x 768.
scripts/wine-run --stop
scripts/wine-run --prepare
ctest --preset linux -j "$jobs"
ctest --preset windows -j "$jobs"
# The installed prefix, from the release build that scripts/build.sh made.
ctest --preset linux-release -L install
# The LV2 bridge in Debian's LV2 hosts (they load the optimised build's library).
ctest --preset linux-release -L lv2 -j "$jobs"

# The Python package against the extension built into build/linux-release/python, with
# Debian's interpreter (its numpy, pybind11 and dask). pytest's exit code 5 means that no test
# ran, which is a failure here too.
status=0
PYTHONPATH="$PWD/build/linux-release/python" /usr/bin/python3 -m pytest python/tests -q \
  -p no:cacheprovider || status=$?
if [ "$status" -eq 5 ]; then echo "no Python test ran" >&2; fi
exit "$status"
