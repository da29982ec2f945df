#!/usr/bin/env bash
# Cross-builds NimboSpatializerNative.dll for 64-bit Windows with MinGW-w64 on Debian 12 and runs the whole
# test suite under Wine. The dependencies have no MinGW packages: their Debian source packages are built
# statically into a prefix inside BUILD_DIR, once; later runs reuse it.
#
# Usage: tools/build_windows.sh BUILD_DIR      (run as root or through sudo for the package steps)
# BUILD_DIR/prefix    the dependencies, built for Windows
# BUILD_DIR/windows   the project's cross build (bin/NimboSpatializerNative.dll, api/NimboSpatializerNative.lib)
# BUILD_DIR/linux     the host demo built for Linux, whose render the Windows one must equal
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build_dir=$(cd "$1" && pwd)
prefix=$build_dir/prefix
deps_dir=$build_dir/deps
jobs=$(nproc)
triplet=x86_64-w64-mingw32
toolchain=$source_dir/cmake/toolchains/mingw-w64-x86_64.cmake
started=$SECONDS

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

step() { echo "=== windows: $*"; }

install_missing_packages() {
  local packages=(cmake ninja-build pkg-config python3 dpkg-dev xz-utils libeigen3-dev
                  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64)
  local missing=()
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  step "installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# ---- Source packages: a deb-src twin of every deb entry, present only while apt-get source runs.
deb_src_list=/etc/apt/sources.list.d/vantor-windows-deb-src.sources
deb_src_oneline=/etc/apt/sources.list.d/vantor-windows-deb-src.list

remove_deb_src() {
  if [ -e "$deb_src_list" ] || [ -e "$deb_src_oneline" ]; then
    "${sudo_cmd[@]}" rm -f "$deb_src_list" "$deb_src_oneline"
    "${sudo_cmd[@]}" apt-get update -qq || true
  fi
}

add_deb_src() {
  local sources=/etc/apt/sources.list.d/debian.sources
  if [ -f "$sources" ]; then
    sed -n 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/; /^#/d; p' "$sources" |
      "${sudo_cmd[@]}" tee "$deb_src_list" >/dev/null
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      "${sudo_cmd[@]}" tee "$deb_src_oneline" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
}

# Unpacks the upstream tarball of a source package into deps/src/<package>; the Debian part is not used
# (and may be missing from the archive), so a failed download of it is not an error.
fetch_source() {
  local package=$1
  local target=$deps_dir/src/$package
  [ -d "$target" ] && return
  mkdir -p "$deps_dir/download"
  (cd "$deps_dir/download" && apt-get source --download-only -qq "$package" || true)
  local tarball
  tarball=$(find "$deps_dir/download" -maxdepth 1 -name "${package}_*.orig.tar.*" ! -name "*.asc" | sort | tail -n 1)
  if [ -z "$tarball" ]; then
    echo "no upstream tarball of $package" >&2
    return 1
  fi
  mkdir -p "$target.partial"
  tar -xf "$tarball" -C "$target.partial" --strip-components=1
  mv "$target.partial" "$target"
}

fetch_sources() {
  local needed=()
  for package in "$@"; do
    [ -d "$deps_dir/src/$package" ] || needed+=("$package")
  done
  [ ${#needed[@]} -eq 0 ] && return
  step "fetching the source packages ${needed[*]}"
  trap remove_deb_src EXIT
  trap 'exit 130' INT TERM
  add_deb_src
  for package in "${needed[@]}"; do fetch_source "$package"; done
  remove_deb_src
  trap - EXIT INT TERM
}

# ---- Static MinGW builds of the dependencies, each installed once into the prefix.
cmake_dependency() {
  local package=$1; shift
  local stamp=$prefix/.built-$package
  [ -e "$stamp" ] && return
  step "building $package"
  local begin=$SECONDS
  local log=$deps_dir/build-$package.log
  rm -rf "$deps_dir/build/$package"
  if ! {
    cmake -S "$deps_dir/src/$package" -B "$deps_dir/build/$package" -G Ninja -Wno-dev \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include -DCMAKE_INSTALL_BINDIR=bin \
      -DCMAKE_FIND_ROOT_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" &&
      cmake --build "$deps_dir/build/$package" --parallel "$jobs" &&
      cmake --install "$deps_dir/build/$package"
  } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "building $package failed (log: $log)" >&2
    return 1
  fi
  touch "$stamp"
  echo "$package built in $((SECONDS - begin)) s"
}

# Embree's build files assume MSVC on Windows; three fixes to the unpacked copy let MinGW build it.
patch_embree() {
  local source=$deps_dir/src/embree
  [ -e "$source/.mingw-fixed" ] && return
  # The compiler section picks MSVC's flags for any WIN32 build: MinGW is GNU.
  sed -i '/^SET(CONFIGURATION_TYPES/,/^IF (WIN32)$/ s/^IF (WIN32)$/IF (WIN32 AND NOT MINGW)/' "$source/CMakeLists.txt"
  grep -q "^IF (WIN32 AND NOT MINGW)$" "$source/CMakeLists.txt"
  # windres reads 8-bit resource scripts only.
  if [ "$(head -c 2 "$source/kernels/embree.rc" | od -An -tx1 | tr -d ' ')" = "fffe" ]; then
    iconv -f UTF-16 -t UTF-8 "$source/kernels/embree.rc" >"$source/kernels/embree.rc.utf8"
    mv "$source/kernels/embree.rc.utf8" "$source/kernels/embree.rc"
  fi
  # The install step copies a readme.pdf that the release tarball does not carry.
  [ -e "$source/readme.pdf" ] || : >"$source/readme.pdf"
  touch "$source/.mingw-fixed"
}

build_dependencies() {
  fetch_sources kissfft libsamplerate googletest embree
  cmake_dependency kissfft -DKISSFFT_DATATYPE=float -DKISSFFT_STATIC=ON -DKISSFFT_TEST=OFF -DKISSFFT_TOOLS=OFF \
    -DKISSFFT_OPENMP=OFF -DKISSFFT_PKGCONFIG=ON
  cmake_dependency libsamplerate -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF -DLIBSAMPLERATE_INSTALL=ON
  cmake_dependency googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  patch_embree
  # Embree takes the toolchain's flags too (its own defaults would drop the unaligned vector moves).
  cmake_dependency embree -DEMBREE_IGNORE_CMAKE_CXX_FLAGS=OFF -DEMBREE_STATIC_LIB=ON -DEMBREE_TASKING_SYSTEM=INTERNAL -DEMBREE_ISPC_SUPPORT=OFF \
    -DEMBREE_TUTORIALS=OFF -DEMBREE_ZIP_MODE=OFF -DEMBREE_INSTALL_DEPENDENCIES=OFF \
    -DEMBREE_MAX_ISA=NONE -DEMBREE_ISA_SSE2=ON -DEMBREE_ISA_SSE42=OFF -DEMBREE_ISA_AVX=ON -DEMBREE_ISA_AVX2=ON \
    -DEMBREE_ISA_AVX512=OFF -DEMBREE_GEOMETRY_TRIANGLE=ON -DEMBREE_GEOMETRY_INSTANCE=ON \
    -DEMBREE_GEOMETRY_QUAD=OFF -DEMBREE_GEOMETRY_CURVE=OFF -DEMBREE_GEOMETRY_SUBDIVISION=OFF \
    -DEMBREE_GEOMETRY_USER=OFF -DEMBREE_GEOMETRY_POINT=OFF -DEMBREE_GEOMETRY_GRID=OFF
}

# ---- Wine: a prefix of its own inside BUILD_DIR, no display, missing DLLs still reported.
setup_wine() {
  export WINEPREFIX=$build_dir/wine
  export WINEDEBUG=-all,err+module
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  unset DISPLAY
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    step "creating the Wine prefix"
    wineboot --init >/dev/null 2>&1 || true
    wineserver --wait || true
  fi
}

# A subshell: the pkg-config search path of the MinGW prefix must not reach the Linux build of the demo.
build_project() (
  step "cross-building the project"
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
  cmake -S "$source_dir" -B "$build_dir/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DEigen3_DIR=/usr/share/eigen3/cmake \
    -DVANTOR_BUILD_BENCHMARKS=OFF -DVANTOR_BUILD_EXAMPLES=ON
  cmake --build "$build_dir/windows" --parallel "$jobs"
)

run_tests() {
  step "running the test suite under Wine"
  wineserver --persistent=60 >/dev/null 2>&1 || true
  if ctest --test-dir "$build_dir/windows" --output-on-failure --parallel "$jobs" --timeout 600; then return; fi
  # Under load Wine has been seen to end a test process at start-up without a line of output (once in some
  # thousands of runs, never reproduced alone). A failure is rerun once on its own and named either way;
  # one that fails again fails the build.
  step "rerunning the failed tests once, one at a time"
  ctest --test-dir "$build_dir/windows" --rerun-failed --output-on-failure --timeout 600
}

# The host demo's free-field render is the same on both platforms up to float rounding (one PCM step). Its
# room render varies from run to run on any platform (the rays are drawn from a randomly seeded generator,
# some 40 dB below the render's level), so the two room files need only agree within that variation.
room_variation_db=35

compare_demo_with_linux() {
  step "host demo: Windows render against the Linux render"
  "$source_dir/tools/install_dependencies.sh"
  cmake -S "$source_dir" -B "$build_dir/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCHMARKS=OFF -DVANTOR_BUILD_EXAMPLES=ON >/dev/null
  cmake --build "$build_dir/linux" --parallel "$jobs" --target host_demo
  local renders=$build_dir/renders
  mkdir -p "$renders"
  (cd "$renders" && "$build_dir/linux/examples/host_demo" linux.wav >/dev/null)
  (cd "$renders" && wine "$build_dir/windows/bin/host_demo.exe" windows.wav >/dev/null)
  compare_pcm16 "$renders/linux.wav" "$renders/windows.wav"
  compare_pcm16 "$renders/linux_room.wav" "$renders/windows_room.wav" "$room_variation_db"
}

# compare_pcm16 A B [DB]: the files have the same header and length, and no sample differs by more than one
# step or, with DB, the difference lies at least DB below the level of A.
compare_pcm16() {
  python3 - "$@" <<'PYTHON'
import array, math, sys
def samples(path):
    data = open(path, "rb").read()
    start = data.index(b"data") + 8
    pcm = array.array("h")
    pcm.frombytes(data[start:start + (len(data) - start) // 2 * 2])
    if sys.byteorder == "big":
        pcm.byteswap()
    return data[:start], pcm
reference_header, reference = samples(sys.argv[1])
header, render = samples(sys.argv[2])
if header != reference_header or len(render) != len(reference):
    sys.exit(f"{sys.argv[2]}: not the same format or length as {sys.argv[1]}")
worst = max((abs(a - b) for a, b in zip(reference, render)), default=0)
level = sum(a * a for a in reference)
difference = sum((a - b) ** 2 for a, b in zip(reference, render))
below = math.inf if difference == 0 else 10 * math.log10(max(level, 1) / difference)
print(f"{sys.argv[2]}: {len(render)} samples, at most {worst} steps apart, the difference {below:.1f} dB below")
if (worst > 1) if len(sys.argv) < 4 else (below < float(sys.argv[3])):
    sys.exit(f"{sys.argv[2]} differs from {sys.argv[1]} beyond what the platforms may differ by")
PYTHON
}

show_imports() {
  step "what NimboSpatializerNative.dll imports"
  $triplet-objdump -p "$build_dir/windows/bin/NimboSpatializerNative.dll" | sed -n 's/^[[:space:]]*DLL Name: /  /p'
}

install_missing_packages
build_dependencies
setup_wine
build_project
run_tests
compare_demo_with_linux
show_imports
echo "=== windows: done in $((SECONDS - started)) s"
