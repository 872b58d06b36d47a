#!/usr/bin/env bash
# Builds both presets and installs them into PREFIX (default /usr/local): the worker from the
# windows build, the CLI, the host library, its headers and its CMake package from linux-release.
#   scripts/install.sh [PREFIX]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
prefix=${1:-/usr/local}
scripts/build.sh
cmake --install build/windows --prefix "$prefix"
cmake --install build/linux-release --prefix "$prefix"
