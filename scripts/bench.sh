#!/usr/bin/env bash
# Builds what the benchmarks need and runs every benchmark, printing their figures.
#
#   scripts/bench.sh [--quick]
#
# --quick runs a tenth of the repetitions (for a smoke test; the figures are then rougher).
# The build folders come from ORVANE_BENCH_WINDOWS_BUILD (default build/windows) and
# ORVANE_BENCH_NATIVE_BUILD (default build/linux-release); the preset folders are configured
# through their presets, any other folder with the same settings. The benchmarks run Wine in a
# prefix of their own (ORVANE_WINEPREFIX, default build/bench-prefix), so that they can start
# and stop its server, pinned or not, without disturbing tests that use the tests' prefix.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

windows_build=${ORVANE_BENCH_WINDOWS_BUILD:-build/windows}
native_build=${ORVANE_BENCH_NATIVE_BUILD:-build/linux-release}
export ORVANE_WINEPREFIX=${ORVANE_WINEPREFIX:-$root/build/bench-prefix}
scale=1
codec_repetitions=10
if [ "${1:-}" = "--quick" ]; then
  scale=0.1
  codec_repetitions=3
fi
jobs=$(nproc)
windows_targets=(orvane-vst2-worker example_plugins test_plugins orvane_bench_echo
  orvane_bench_echo_srw orvane_bench_echo_spin orvane-vst2-worker-srw
  orvane_bench_echo_stdsync orvane-vst2-worker-stdsync)
native_targets=(orvane-vst2 orvane_bench_roundtrip orvane_bench_render orvane_bench_open orvane_bench_memory
  orvane_bench_alloc orvane_bench_codec orvane_bench_host orvane_bench_exits orvane_bench_soak
  orvane_bench_plugin_reports orvane_vst2_native)

absolute() { case "$1" in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
windows_build=$(absolute "$windows_build")
native_build=$(absolute "$native_build")

build_windows() {
  if [ "$windows_build" = "$root/build/windows" ]; then
    cmake --preset windows
  else
    cmake -S . -B "$windows_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
  fi
  cmake --build "$windows_build" -j "$jobs" --target "${windows_targets[@]}"
}

build_native() {
  # The programs are told where the Windows build is, so the preset's default does not matter.
  if [ "$native_build" = "$root/build/linux-release" ]; then
    cmake --preset linux-release
  else
    cmake -S . -B "$native_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_PYTHON=ON \
      -DORVANE_WINDOWS_BUILD_DIR="$windows_build"
  fi
  cmake --build "$native_build" -j "$jobs" --target "${native_targets[@]}"
}

build_windows
build_native

bench=$native_build/bench
common=(--windows-build "$windows_build" --wine-run "$root/scripts/wine-run" --scale "$scale")
pin_cpu=$((jobs - 1))

cleanup() { scripts/wine-run --stop || true; }
trap cleanup EXIT

section() { printf '\n==== %s\n' "$1"; }

section "Machine"
echo "cores (nproc): $jobs; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); a shared virtual machine: figures drift"
echo "between runs, so compare each figure with the floor measured in the same run"

scripts/wine-run --prepare

section "Round trip per block, unpinned"
"$bench/orvane_bench_roundtrip" "${common[@]}"

section "Round trip per block, client, worker and Wine server pinned to CPU $pin_cpu"
scripts/wine-run --stop
taskset -c "$pin_cpu" scripts/wine-run --prepare
taskset -c "$pin_cpu" "$bench/orvane_bench_roundtrip" "${common[@]}" --kinds plain
scripts/wine-run --stop
scripts/wine-run --prepare

section "Host library per block, against raw frames"
"$bench/orvane_bench_host" "${common[@]}"

section "Time info and the plug-in's reports per block, against blocks without them"
"$bench/orvane_bench_plugin_reports" "${common[@]}"

section "Offline render with requests in flight, and CPU use at real-time pacing"
"$bench/orvane_bench_render" "${common[@]}" --targets worker,echo+spin,worker/srw

section "Allocations per round trip"
"$bench/orvane_bench_alloc" "${common[@]}"

section "Open and hashing"
"$bench/orvane_bench_open" "${common[@]}"

section "Worker memory"
"$bench/orvane_bench_memory" "${common[@]}"

section "Exit codes under load"
"$bench/orvane_bench_exits" "${common[@]}"
# Many workers at once, where a thread leaving as the process is killed once garbled stops.
"$bench/orvane_bench_exits" "${common[@]}" --runs 3000 --jobs 40 --load 0

section "Soak: a million blocks, noise, fresh workers"
"$bench/orvane_bench_soak" "${common[@]}"

section "JSON and Base64"
"$bench/orvane_bench_codec" --benchmark_repetitions="$codec_repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

section "The render command: whole-command time, memory over a long file, first progress"
/usr/bin/python3 bench/render_command_bench.py --windows-build "$windows_build" \
  --cli "$native_build/orvane-vst2" --scale "$scale"

section "Batch renders on Dask (Python package)"
PYTHONPATH="$native_build/python" /usr/bin/python3 bench/batch_bench.py \
  --windows-build "$windows_build" --scale "$scale"
