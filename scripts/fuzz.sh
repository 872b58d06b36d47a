#!/usr/bin/env bash
# Runs each fuzz target under libFuzzer for a while (default 60 s each), starting from its seeds.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      targets: json base64 frame request state preset
#   midi_file midi_list automation parameter channel_map plugin_reports lv2_events
# ORVANE_FUZZ_JOBS=N runs N fuzzing processes per target (default 1).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-60}
if ! command -v clang++-16 >/dev/null; then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi
# clang 16 with GCC 12's C++23 library needs the concepts level spelled out. Every library is
# built with the coverage the fuzzer steers by, not only the targets themselves.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  "-DCMAKE_CXX_FLAGS=-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=address,undefined -fsanitize=fuzzer-no-link"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json base64 frame request state preset midi_file midi_list
  automation parameter channel_map plugin_reports lv2_events)
jobs=${ORVANE_FUZZ_JOBS:-1}
cmake --build build/fuzz --target "${targets[@]/#/orvane_fuzz_}"
for name in "${targets[@]}"; do
  work=build/fuzz/corpus-$name
  mkdir -p "$work"
  # With several jobs the statistics of each go to fuzz-N.log in the current directory.
  (cd build/fuzz && if [ "$jobs" -gt 1 ]; then
    "fuzz/orvane_fuzz_$name" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
      -print_final_stats=1 "corpus-$name" "../../fuzz/corpus/$name"
  else
    "fuzz/orvane_fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
      "corpus-$name" "../../fuzz/corpus/$name"
  fi)
done
