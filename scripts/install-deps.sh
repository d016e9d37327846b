#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages.
# Does nothing when all of them are already installed.
set -euo pipefail

packages=(
  cmake make g++ pkg-config clang-14 libclang-rt-14-dev
  libboost1.81-dev rapidjson-dev libpugixml-dev libudev-dev libssl-dev openssl
  googletest libgtest-dev libgmock-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
