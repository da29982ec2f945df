#!/usr/bin/env bash
# Installs the Debian 12 packages the engine builds against: by default only what the library and its
# examples need; with --tests also what the tests, the benchmarks, the FFTW build and the HRIR
# generator need. Only what is missing is installed; run as root (or through sudo).
set -euo pipefail

usage() {
  echo "usage: $0 [--tests]" >&2
  exit 2
}

packages=(
  build-essential cmake ninja-build pkg-config
  libeigen3-dev libsamplerate0-dev libkissfft-dev libembree-dev
)
# binutils: nm for the exported-symbols test; libfftw3-dev: the opt-in FFTW backend that CI builds;
# python3 with numpy, scipy, h5py and libmysofa: the HRIR generator's test and the demo's WAV check;
# libassimp-dev: the scene survey's formats beyond OBJ (it builds without).
test_packages=(
  binutils libfftw3-dev libassimp-dev
  libgtest-dev libbenchmark-dev libspatialaudio-dev
  libmysofa-dev libmysofa1 python3 python3-numpy python3-scipy python3-h5py
)

case "${1-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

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
# Through env, since sudo would drop the variable from the environment.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
