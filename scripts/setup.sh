#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again: it installs only
# what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config binutils
  libssl-dev zlib1g-dev openssl e2fsprogs mount
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-utils libexpat1-dev
  tshark tcpdump
  iproute2 nftables udhcpc
  clang libclang-rt-14-dev
  libfltk1.3-dev libpng-dev xvfb xauth fonts-dejavu-core
  python3 python3-cryptography
  strongswan-charon strongswan-swanctl libstrongswan-standard-plugins libstrongswan-extra-plugins
  libcharon-extra-plugins libcharon-extauth-plugins ike-scan vpnc
  iputils-ping iperf3 procps
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: these Debian packages are missing: ${missing[*]}" >&2
      echo "setup: installing them needs root: run this script as root, or install sudo, or install them yourself" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "setup: installing ${missing[*]}${sudo:+ (through sudo)}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; the tests only read files.
  echo wireshark-common wireshark-common/install-setuid boolean false | "${sudo[@]}" debconf-set-selections
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
