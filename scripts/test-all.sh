#!/usr/bin/env bash
# Builds every preset and runs every test: the native unit tests (with AddressSanitizer and
# UndefinedBehaviorSanitizer), the Windows-side tests under Wine, and the end-to-end tests
# that drive the worker under Wine (with an Xvfb display for the editor window), and the Python
# package's tests.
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

scripts/wine-run --prepare
# Wine under heavy parallel load now and then ends a process from outside (seen: a worker
# killed by signal 9 at its exit, about once in 200 runs); a failed test gets up to two more
# tries, and a real fault fails all three.
ctest --preset linux -j "$jobs" --repeat until-pass:3
ctest --preset windows -j "$jobs" --repeat until-pass:3

# The Python package against the extension built into build/linux-release/python, with
# Debian's interpreter (its numpy, pybind11 and dask). pytest's exit code 5 means that no test
# ran, which is a failure here too.
status=0
PYTHONPATH="$PWD/build/linux-release/python" /usr/bin/python3 -m pytest python/tests -q \
  -p no:cacheprovider || status=$?
if [ "$status" -eq 5 ]; then echo "no Python test ran" >&2; fi
exit "$status"
