#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (run as root).
set -euo pipefail
packages=(
  cmake ninja-build g++ clang-format clang-16
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 xvfb x11-apps imagemagick
  googletest libgtest-dev libbenchmark-dev
  openssl
  pkg-config libsndfile1-dev libsoxr-dev libcli11-dev libfmt-dev
  lv2-dev lilv-utils lv2file jalv jackd2
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
  python3-pybind11 pybind11-dev python3-numpy python3-distributed python3-tqdm python3-pytest
  python3-mido python3-cryptography python3-matplotlib chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
