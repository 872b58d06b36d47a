#!/usr/bin/env bash
# Installs both builds into a temporary prefix, builds examples/host against it with
# find_package, and runs the example and the installed CLI with no Orvane setting in the
# environment: both must find the prefix's own worker.
#   install_test.sh SOURCE_DIR WINDOWS_BUILD LINUX_BUILD
set -euo pipefail
source_dir=$1 windows_build=$2 linux_build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$windows_build" --prefix "$prefix" >/dev/null
cmake --install "$linux_build" --prefix "$prefix" >/dev/null
test -f "$prefix/lib/orvane-vst2/orvane-vst2-worker.exe"
test -f "$prefix/share/orvane-vst2/analyze.py"  # analyze finds it from bin/
# The example as a C++20 program, with GCC and with Clang; the GCC build runs below.
for compiler in g++-12 clang++-16; do
  build=$work/build-$compiler
  cmake -S "$source_dir/examples/host" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$build" >/dev/null
  grep -q -- '-std=c++20' "$build/build.ninja"  # not raised to C++23 by the package
done
ln -s "$work/build-g++-12" "$work/build"

unset ORVANE_VST2_WORKER ORVANE_VST2_LAUNCHER ORVANE_WINEPREFIX
export WINEPREFIX=$source_dir/build/wine-prefix  # Wine's own setting: the tests' prefix
gain=$windows_build/examples/plugins/orvane_gain.dll

"$work/build/orvane-host-example" "$gain" "$work/state.json" >"$work/example.txt"
grep -q '^  0 Gain = 0.0 dB$' "$work/example.txt" || { cat "$work/example.txt"; exit 1; }
grep -q '^peak output 0.5' "$work/example.txt" || { cat "$work/example.txt"; exit 1; }
grep -q '"kind":"parameters"' "$work/state.json"

"$prefix/bin/orvane-vst2" info "$gain" --json >"$work/info.json"
grep -q '"unique_id":1332889454' "$work/info.json"
# A missing plug-in: the worker's refusal and exit code 1.
status=0
"$prefix/bin/orvane-vst2" info "$work/missing.dll" 2>"$work/refusal.txt" || status=$?
test "$status" -eq 1
grep -q '^Resolve VST2 path: ' "$work/refusal.txt"
echo "installed prefix works"
