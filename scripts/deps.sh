#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing for those already there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev libutfcpp-dev nlohmann-json3-dev qt6-base-dev
  libssl-dev openssl zlib1g-dev gzip libboost1.81-all-dev libsqlite3-dev sqlite3 libspdlog-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  curl libcurl4-openssl-dev iproute2 util-linux procps inotify-tools
  hyperfine lshw inxi libsystemd-dev dbus-daemon
  locales tzdata python3 time
  qt6-l10n-tools xvfb xauth fonts-dejavu-core
  openjdk-17-jdk-headless libglib2.0-dev dbus dbus-bin acl mount
  wrk nginx-light rclone
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${missing[@]}"
fi

# msgpack-cxx is only a benchmark peer. Debian's package declares a dependency on Boost 1.74,
# which conflicts with the Boost 1.81 the project builds on, although its headers need no Boost
# (MSGPACK_NO_BOOST). So its headers are unpacked from the Debian package into the build tree.
root=$(cd "$(dirname "$0")/.." && pwd)
msgpack="$root/build/deps/msgpack"
if [ ! -f "$msgpack/usr/include/msgpack.hpp" ]; then
  work=$(mktemp -d)
  if (cd "$work" && apt-get download -q libmsgpack-cxx-dev >/dev/null 2>&1); then
    mkdir -p "$msgpack"
    dpkg-deb -x "$work"/libmsgpack-cxx-dev_*.deb "$msgpack"
  else
    echo "deps: could not fetch msgpack-cxx; the packing benchmark is built without its peer"
  fi
  rm -rf "$work"
fi
