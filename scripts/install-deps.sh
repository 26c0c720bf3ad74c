#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libarchive-dev libssl-dev libsodium-dev
  libbrotli-dev libplist-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libfontconfig-dev
  xvfb xauth webkit2gtk-driver chromium
  minisign openssl zip unzip libarchive-tools python3
  nghttp2-proxy curl
  g++-mingw-w64-x86-64-posix wine64
  libz-mingw-w64-dev dpkg-dev autoconf automake libtool make
)

$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
