#!/usr/bin/env bash
# Installs the Debian 12 packages the engine, its tests and its benchmarks build against.
# Only what is missing is installed; run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config binutils
  libeigen3-dev libsamplerate0-dev libkissfft-dev libfftw3-dev libembree-dev
  libgtest-dev libbenchmark-dev libspatialaudio-dev
  libmysofa-dev libmysofa1 python3-numpy python3-scipy python3-h5py
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "all build dependencies are installed"
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
