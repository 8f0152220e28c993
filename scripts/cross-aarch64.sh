#!/usr/bin/env bash
# cross-aarch64.sh: builds the probe and the whole test suite for 64-bit Arm Linux (aarch64) with
# Debian's cross compiler and the arm64 libraries of a multiarch install, then runs the suite
# under qemu-user. Installs what is missing first (safe to run again: it only asks apt for what is
# missing). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build pkg-config crossbuild-essential-arm64 qemu-user
          libssl-dev:arm64 libbrotli-dev:arm64 libboost1.81-dev:arm64 libboost-json1.81-dev:arm64
          googletest libgtest-dev:arm64 libgmock-dev:arm64)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "adding the arm64 architecture to dpkg" >&2
  $sudo dpkg --add-architecture arm64
  update=1
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  update=1
fi
if [ "$update" -eq 1 ]; then
  # Another apt run on the machine holds the lock for a while; wait for it rather than fail.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

echo "== aarch64: build" >&2
scripts/build.sh aarch64
echo "== aarch64: test (under qemu-aarch64)" >&2
ctest --test-dir build/aarch64 --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300 "$@"
