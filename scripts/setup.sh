#!/usr/bin/env bash
# Installs the Debian packages the project needs (quiet when all are there) and
# builds the release configuration into build/. With --asan also builds the
# sanitizer configuration into build-asan/, with clang so that the fuzz targets
# there are libFuzzer binaries.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcrypto++-dev libbz2-dev
  bzip2 openssl clang libclang-rt-14-dev
  binutils strace ccache
  dpkg-dev file man-db
  libsystemd-dev dbus-daemon
  # The dialogs: Qt 6 Widgets with QTest, the offscreen platform the tests
  # draw on, and fonts for Latin, Greek, Cyrillic (DejaVu) and Chinese,
  # Japanese and Korean (WenQuanYi Micro Hei, one small font for all three).
  qt6-base-dev qt6-qpa-plugins libqt6test6 fonts-dejavu-core fonts-wqy-microhei
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# SA_WERROR=ON in the environment (scripts/test.sh sets it) makes warnings
# errors; the options are given on every run, so a build folder configured
# before follows them.
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DSA_WERROR="${SA_WERROR:-OFF}" "$@" >/dev/null
  cmake --build "$dir" -j2
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${1:-}" = "--asan" ]; then
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DSA_SANITIZE=ON -DSA_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi
