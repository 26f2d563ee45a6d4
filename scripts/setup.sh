#!/usr/bin/env bash
# Installs every package the system needs (Debian 12) and builds both trees:
#   build/       the normal build (g++)
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer build (clang), with the fuzz targets
#   build-tsan/  ThreadSanitizer build of the tests (clang)
# Safe to run again: packages already present are skipped and the builds are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build clang libclang-rt-14-dev pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libbz2-dev lzma-dev liblzma-dev xz-utils
  libexpat1-dev libpopt-dev libpcre2-dev libcrypto++-dev
  libvorbis-dev libogg-dev libcurl4-openssl-dev
  bsdiff nginx curl openssl vorbis-tools
  libgtk-3-dev xvfb openbox
  libwebkit2gtk-4.1-dev libxtst-dev libxcomposite-dev
  dbus
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

JOBS=$(nproc)

configure() { # dir, extra args...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
  fi
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKESTRUNE_SANITIZE=ON -DKESTRUNE_FUZZ=ON -DKESTRUNE_BENCH=OFF
configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKESTRUNE_TSAN=ON -DKESTRUNE_FUZZ=OFF -DKESTRUNE_BENCH=OFF

cmake --build build -j "$JOBS"
cmake --build build-asan -j "$JOBS"
cmake --build build-tsan -j "$JOBS"
# The sample product's install medium, which the README's installer command installs.
build/Installer/make_sample_medium build/sample
echo "setup: the builds are ready (build/, build-asan/, build-tsan/)"
