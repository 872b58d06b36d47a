#!/usr/bin/env bash
# Builds the worker, the plug-ins and the Windows-side tests (`windows` preset) and the CLI and
# benchmarks (`linux-release` preset).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs=$(nproc)
cmake --preset windows
cmake --build --preset windows -j "$jobs"
cmake --preset linux-release
cmake --build --preset linux-release -j "$jobs"
