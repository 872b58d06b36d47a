#!/usr/bin/env bash
# Runs each fuzz target under libFuzzer for a while (default 60 s each), starting from its seeds.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-60}
if ! command -v clang++-16 >/dev/null; then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi
# clang 16 with GCC 12's C++23 library needs the concepts level spelled out.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  "-DCMAKE_CXX_FLAGS=-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=address,undefined"
cmake --build build/fuzz --target orvane_fuzz_json orvane_fuzz_base64 orvane_fuzz_frame
for name in json base64 frame; do
  work=build/fuzz/corpus-$name
  mkdir -p "$work"
  build/fuzz/fuzz/orvane_fuzz_$name -max_total_time="$seconds" "$work" "fuzz/corpus/$name"
done
