#!/usr/bin/env bash
# install-deps.sh [build|package|windows]: installs the Debian 12 packages that building the
# probe (build), building its Debian package (package), cross-building and testing it for Windows
# (windows) or building and running the whole test suite (no argument) needs. Safe to run again: it only asks apt for what is missing.
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config libssl-dev libbrotli-dev
       libboost1.81-dev libboost-json1.81-dev)
case "${1:-}" in
  build) packages=("${build[@]}") ;;
  package) packages=("${build[@]}" debhelper dpkg-dev lintian systemd) ;;
  windows) packages=(cmake ninja-build pkg-config make perl dpkg-dev gcc-mingw-w64-x86-64-posix
                     g++-mingw-w64-x86-64-posix wine wine64 libboost1.81-dev
                     libboost-json1.81-dev googletest) ;;
  "") packages=("${build[@]}" googletest libgtest-dev libgmock-dev libbenchmark-dev clang
                libclang-rt-14-dev python3 systemd clang-format) ;;
  *) echo "usage: install-deps.sh [build|package|windows]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
